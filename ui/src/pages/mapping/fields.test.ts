import { describe, expect, it } from 'vitest'
import { FIELD_HINTS, fieldRows } from './fields'
import { defaultClearing } from './mapping'
import type { Clearing } from './rules'

describe('field hints', () => {
  it.each([
    ['year', { year: null }, '会计年度不能为空'],
    ['year', { year: 0 }, '会计年度不能为空'],
    ['year', { year: 999 }, '必须位年度数字'],
    ['year', { year: 2023 }, null],
    ['column_name', { column_name: '', keywords: '合计' }, '剔除某数据列不能为空'],
    ['column_name', { column_name: '', keywords: '' }, null],
    ['keywords', { column_name: '科目名称', keywords: '' }, '删除关键字不能为空'],
    ['keywords', { column_name: '科目名称', keywords: '合计' }, null],
    ['account_num', { account_num: '' }, '核算项目类型编号不能为空，必须与辅助余额表一致'],
    ['account_name', { account_name: '' }, '核算项目类型名称不能为空，必须与辅助余额表一致'],
  ])('%s with %j: %s', (field, values, hint) => {
    const clearing: Clearing = { ...defaultClearing(), ...values }
    expect(FIELD_HINTS[field].check(clearing)).toBe(hint)
  })
})

describe('field rows', () => {
  const props = (fields: Parameters<typeof fieldRows>[0]) => fieldRows(fields).map((row) => row.map((f) => f.prop))
  it.each([
    [
      [],
      [
        ['before_num', 'after_num'],
        ['column_name', 'keywords'],
      ],
    ],
    [['year'], [['year'], ['before_num', 'after_num'], ['column_name', 'keywords']]],
    [
      ['account_num', 'account_name'],
      [
        ['account_num', 'account_name'],
        ['before_num', 'after_num'],
        ['column_name', 'keywords'],
      ],
    ],
    [
      ['year', 'account_num', 'account_name'],
      [['year'], ['account_num', 'account_name'], ['before_num', 'after_num'], ['column_name', 'keywords']],
    ],
  ] as const)('kind fields %j', (fields, rows) => {
    expect(props(fields)).toEqual(rows)
  })
})
