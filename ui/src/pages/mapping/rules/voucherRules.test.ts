import { describe, expect, it } from 'vitest'
import { kindRules, type Clearing } from './index'
import { yearOf } from './voucherRules'
import type { Cell } from './types'
import { clearingOf, columnsOf, deepFreeze, sentRows, titled } from './testSheet'

const journal = kindRules('序时账')
const detail = kindRules('辅助明细账')
const never = () => Promise.reject(new Error('not asked'))

const DETECTION_FAILED = { kind: 'info', text: '自动设置表头失败，请根据具体情况选择对应内容' }
const NO_CODE_ROW = { kind: 'error', text: '自动设置清洗数据成功，请手动设置' }
const BAD_DATE = { kind: 'error', text: '记账时间格式错误，必须为‘yyyy-mm-dd’或‘mm-dd’格式' }

function detect(rules: typeof journal, rows: Cell[][]) {
  const columns = columnsOf(rows)
  const clearing = clearingOf()
  const toasts = rules.detect(rows, columns, clearing, rules.options('余额分借贷两列'))
  return { titles: columns.map((c) => c.title), labels: columns.map((c) => c.label), clearing, toasts }
}

describe('option lists and page shape', () => {
  it.each([
    [
      journal,
      [
        '不适用',
        '记账时间',
        '会计年',
        '会计月',
        '会计日',
        '凭证种类',
        '凭证编号',
        '编号',
        '业务说明',
        '科目编号',
        '科目名称',
        '借方发生额',
        '贷方发生额',
      ],
    ],
    [
      detail,
      [
        '不适用',
        '记账时间',
        '会计年',
        '会计月',
        '会计日',
        '凭证种类',
        '凭证编号',
        '编号',
        '业务说明',
        '科目编号',
        '科目名称',
        '核算项目ID',
        '核算项目名称',
        '借方发生额',
        '贷方发生额',
      ],
    ],
  ])('%#: the same list under every style', (rules, values) => {
    for (const style of ['余额分借贷两列', '余额以借贷列反应方向', '余额以正负反应借贷方向']) {
      expect(rules.options(style).map((o) => o.value)).toEqual(values)
    }
  })

  it('badges that differ between the two pages', () => {
    const badge = (rules: typeof journal, value: string) => rules.options('').find((o) => o.value === value)?.label
    expect([badge(journal, '科目名称'), badge(detail, '科目名称'), badge(journal, '会计日'), badge(journal, '记账时间')]).toEqual([
      '必选',
      '有则选',
      '其他',
      '有则选',
    ])
  })

  it('fields, margins, no direction table, fixed saved borrowing', () => {
    expect([journal.fields, journal.gridFooterMargin, journal.rowHeight, journal.hasDirectionTable]).toEqual([['year'], 280, 24, false])
    expect([detail.fields, detail.gridFooterMargin, detail.rowHeight, detail.hasDirectionTable]).toEqual([
      ['year', 'account_num', 'account_name'],
      320,
      24,
      false,
    ])
    for (const rules of [journal, detail]) {
      expect(rules.saved([], true)).toEqual({
        borrowing: [
          { first_num: '1', borrowing: '借' },
          { first_num: '2', borrowing: '贷' },
        ],
        checkbox: false,
      })
    }
  })
})

describe('header detection', () => {
  it('a journal header under a title line, the year from the date two rows below the header', () => {
    const found = detect(journal, [
      ['2023年序时账', null, null, null, null, null, null],
      ['日期', '凭证字号', '摘要', '科目编码', '科目名称', '借方金额', '贷方金额'],
      ['2022-12-31', '记-1', '上年结转', '1001', '库存现金', 1, 0],
      ['2023-01-05', '记-2', '提现', '1001', '库存现金', 100, 0],
      ['2023-01-05', '记-2', '提现', '1002', '银行存款', 0, 100],
    ])
    expect(found.titles).toEqual(['记账时间', '凭证编号', '业务说明', '科目编号', '科目名称', '借方发生额', '贷方发生额'])
    expect(found.labels).toEqual(['必选', '必选', '必选', '必选', '必选', '必选', '必选'])
    expect(found.clearing).toEqual(clearingOf({ year: 2023, before_num: 2, after_num: 0 }))
    expect(found.toasts).toEqual([])
  })

  it.each([
    {
      name: '年 and 月 on the journal page',
      rules: journal,
      header: ['会计年度', '月', '凭证号', '科目编码', '借方', '贷方'],
      titles: ['会计年', '会计月', '凭证编号', '科目编号', '借方发生额', '贷方发生额'],
      labels: ['有则选', '有则选'],
    },
    {
      name: '年 and 月 on the detail page',
      rules: detail,
      header: ['年', '月', '凭证号', '科目编码', '借方', '贷方'],
      titles: ['会计年', '会计月', '凭证编号', '科目编号', '借方发生额', '贷方发生额'],
      labels: ['必选', '必选'],
    },
    {
      name: '年初余额 is not a year',
      rules: journal,
      header: ['年初余额', '凭证号', '科目编码', '借方', '贷方'],
      titles: ['期初余额', '凭证编号', '科目编号', '借方发生额', '贷方发生额'],
      labels: ['必选', '必选'],
    },
    {
      name: '核算项目编码 fits no field beyond 核算项目',
      rules: detail,
      header: ['凭证号', '科目编码', '核算项目编码', '核算项目名称', '借方', '贷方'],
      titles: ['凭证编号', '科目编号', '不适用', '核算项目名称', '借方发生额', '贷方发生额'],
      labels: ['必选', '必选', '其他', '必选'],
    },
    {
      name: 'an empty header cell keeps its title, unless it follows the debit field',
      rules: journal,
      header: ['凭证号', '', '科目编码', '说明', '借方金额', '', '贷方备注'],
      titles: ['凭证编号', '', '科目编号', '业务说明', '借方发生额', '贷方发生额', '不适用'],
      labels: ['必选', '', '必选', '必选', '必选', '必选', '其他'],
    },
  ])('$name', ({ rules, header, titles, labels }) => {
    const year = header.map(() => '2021')
    const found = detect(rules, [header, year, year])
    expect(found.titles).toEqual(titles)
    expect(found.labels.slice(0, labels.length)).toEqual(labels)
  })

  it('the year column also gives the year', () => {
    const found = detect(journal, [
      ['年', '凭证号', '科目', '借', '贷'],
      [2021, 'x', '1001', 1, 0],
      [2020, 'x', '1001', 1, 0],
    ])
    expect(found.clearing.year).toBe(2020)
  })

  it('no row two below the header: the toast, and the columns after the date keep their first titles', () => {
    const found = detect(journal, [
      ['凭证号', '摘要', '日期', '科目编码', '借方', '贷方'],
      ['记-1', '提现', '2023-01-05', '1001', 100, 0],
    ])
    expect(found.titles).toEqual(['凭证编号', '业务说明', '记账时间', '科目编码', '借方', '贷方'])
    expect(found.clearing.year).toBe(2022)
    expect(found.toasts).toEqual([DETECTION_FAILED])
  })

  it('no header row: nothing is assigned and the user is told', () => {
    const found = detect(journal, [
      ['日期', '号', '金额'],
      ['2023-01-05', '1', 1],
    ])
    expect(found.titles).toEqual(['日期', '号', '金额'])
    expect(found.toasts).toEqual([DETECTION_FAILED])
  })

  describe('skip counts', () => {
    const header = ['凭证号', '科目编码', '借方', '贷方']
    it.each([
      {
        name: 'title line, header, data from row 2, a total at the end',
        rows: [['序时账', null, null, null], header, ['1', '1001', 1, 0], ['1', '6602', 0, 1], ['合计', '', 1, 1]],
        before: 2,
        after: 1,
        toasts: [],
      },
      {
        name: 'codes under four digits: counts unchanged and the toast',
        rows: [header, ['1', '101', 1, 0], ['1', '', 1, 0], ['1', '602', 0, 1]],
        before: 0,
        after: 0,
        toasts: [NO_CODE_ROW],
      },
    ])('$name', ({ rows, before, after, toasts }) => {
      const found = detect(journal, rows as Cell[][])
      expect([found.clearing.before_num, found.clearing.after_num]).toEqual([before, after])
      expect(found.toasts).toEqual(toasts)
    })
  })
})

describe('the year a data cell gives', () => {
  it.each([
    ['2022-01-05', 2022],
    ['2023/03/15', 2023],
    ['20230315', 2023],
    [20230315, 2023],
    ['记 2023-03-15', 2023],
    ['2022年', 2022],
    ['  2021', 2021],
    [2021, 2021],
    ['2023/3/5', 2023],
    // An unformatted date serial is no year: left empty for the user.
    [45000, null],
    ['45000', null],
    ['-2022', null],
    ['abc', null],
    ['', null],
    [null, null],
  ] as [Cell, number | null][])('%j → %j', (cell, year) => {
    expect(yearOf(cell)).toBe(year)
  })
})

describe('restore', () => {
  const entry = {
    columns_name: [],
    year: 2019,
    account_num: '2000',
    account_name: '供应商',
    before_num: 2,
    after_num: 1,
    column_name: '业务说明',
    keywords: '合计',
    borrow_direction: ['借', '贷'],
    checkbox: true,
  }
  it.each([
    { rules: journal, expected: clearingOf({ year: 2019, before_num: 2, after_num: 1, column_name: '业务说明', keywords: '合计' }) },
    {
      rules: detail,
      expected: clearingOf({
        year: 2019,
        account_num: '2000',
        account_name: '供应商',
        before_num: 2,
        after_num: 1,
        column_name: '业务说明',
        keywords: '合计',
      }),
    },
  ])('$expected.account_name', ({ rules, expected }) => {
    const clearing = clearingOf()
    expect(rules.restore(entry, clearing, [])).toEqual({})
    expect(clearing).toEqual(expected)
  })

  it('a saved empty year stays empty; a year of the wrong type is ignored', () => {
    const clearing = clearingOf()
    journal.restore({ ...entry, year: null }, clearing, [])
    expect(clearing.year).toBeNull()
    journal.restore({ ...entry, year: '2020' } as never, clearing, [])
    expect(clearing.year).toBeNull()
  })
})

describe('before the cleaning call', () => {
  async function prepare(rules: typeof journal, titles: string[], rows: Cell[][], clearing: Partial<Clearing> = {}) {
    deepFreeze(rows)
    const columns = deepFreeze(titled(titles))
    const answer = await rules.prepare({ rows, columns, clearing: clearingOf(clearing), direction: [], checkbox: false }, never)
    if (!answer.ok) return { answer, extras: null, appended: null }
    return {
      answer,
      extras: sentRows(rows, answer.extraCells).map((r) => r.slice(titles.length)),
      appended: answer.columns.slice(titles.length).map((c) => [c.title, c.label, c.dataKey]),
    }
  }
  const LINE = ['凭证编号', '业务说明', '科目编号', '借方发生额', '贷方发生额']
  const line = ['记-1', '提现', '1001', 1, 0]

  it('a date column: year and month appended, the month only on kept rows', async () => {
    const rows: Cell[][] = [
      ['日期', ...LINE],
      ['2023/03/15', ...line],
      ['20230415', ...line],
      [20230515, ...line],
      ['2023-06-01 08:00:00', ...line],
      ['合计', ...line],
    ]
    const { extras, appended, answer } = await prepare(journal, ['记账时间', ...LINE], rows, { year: 2023, before_num: 1, after_num: 1 })
    expect(appended).toEqual([
      ['会计年', '有则选', 7],
      ['会计月', '有则选', 8],
      ['凭证种类', '有则选', 9],
    ])
    expect(extras).toEqual([
      ['2023', null, '记账凭证'],
      ['2023', '03', '记账凭证'],
      ['2023', '04', '记账凭证'],
      ['2023', '05', '记账凭证'],
      ['2023', '06', '记账凭证'],
      ['2023', null, '记账凭证'],
    ])
    if (answer.ok)
      expect(answer.columns[6]).toEqual({
        background: '#efefef',
        dataKey: 7,
        title: '会计年',
        label: '有则选',
        width: 160,
        padding: 0,
        repeat: false,
      })
  })

  it('mapped year and month: only the voucher kind is added; an empty year goes out as null', async () => {
    const rows: Cell[][] = [
      ['日期', '月', ...LINE],
      ['15.03.2023', 3, ...line],
    ]
    expect((await prepare(journal, ['记账时间', '会计月', ...LINE], rows, { year: null })).extras).toEqual([
      [null, '记账凭证'],
      [null, '记账凭证'],
    ])
    expect((await prepare(journal, ['记账时间', '会计年', '会计月', '凭证种类', ...LINE], [['a', 'b', 'c', 'd', ...LINE]])).answer).toEqual(
      {
        ok: true,
        columns: titled(['记账时间', '会计年', '会计月', '凭证种类', ...LINE]),
        extraCells: null,
      },
    )
  })

  it.each([['15.03.2023'], ['2023-3-5'], [null], [45000]] as Cell[][])('a kept row dated %j stops with the format error', async (date) => {
    const rows: Cell[][] = [
      ['日期', ...LINE],
      ['2023-03-15', ...line],
      [date, ...line],
    ]
    const { answer } = await prepare(journal, ['记账时间', ...LINE], rows, { before_num: 1 })
    expect(answer).toEqual({ ok: false, toast: BAD_DATE })
  })

  it('only 会计月 with the year 2023: the year and a date on the 28th on every row', async () => {
    const rows: Cell[][] = [
      ['月', ...LINE],
      [3, ...line],
      ['12', ...line],
    ]
    const { extras, appended } = await prepare(journal, ['会计月', '凭证种类', ...LINE.slice(1)], rows, { year: 2023 })
    expect(appended).toEqual([
      ['会计年', '有则选', 7],
      ['记账时间', '有则选', 8],
    ])
    expect(extras).toEqual([
      ['2023', '2023-月-28'],
      ['2023', '2023-3-28'],
      ['2023', '2023-12-28'],
    ])
  })

  it('会计年, 会计月 and 会计日 mapped: the date from the row alone', async () => {
    const rows: Cell[][] = [
      ['年', '月', '日', ...LINE],
      [2021, 11, 5, ...line],
    ]
    const { extras } = await prepare(journal, ['会计年', '会计月', '会计日', ...LINE], rows, { year: 2023 })
    expect(extras).toEqual([
      ['年-月-日', '记账凭证'],
      ['2021-11-5', '记账凭证'],
    ])
  })

  it.each([
    [journal, '表头必须包含‘记账时间’或‘会计月’'],
    [detail, '表头必须包含‘记账时间’或‘会计年’、‘会计月’'],
  ])('%#: neither a date nor a month', async (rules, text) => {
    const { answer } = await prepare(rules, ['会计年', ...LINE], [['年', ...LINE]])
    expect(answer).toEqual({ ok: false, toast: { kind: 'error', text } })
  })

  it('the detail page appends the item type code and name, without repeat, before the voucher kind', async () => {
    const titles = ['记账时间', '会计月', ...LINE, '核算项目ID', '核算项目名称']
    const rows: Cell[][] = [
      ['日期', '月', ...LINE, 'ID', '名称'],
      ['2023-01-05', '01', ...line, 'C01', '甲公司'],
    ]
    const { answer, extras } = await prepare(detail, titles, rows, { year: 2023, account_num: '2000', account_name: '供应商' })
    if (!answer.ok) throw new Error('stopped')
    expect(answer.columns.slice(titles.length)).toEqual([
      { background: '#efefef', dataKey: 10, title: '会计年', label: '有则选', width: 160, padding: 0, repeat: false },
      { background: '#efefef', dataKey: 11, title: '核算项目类型编号', label: '必选', width: 160, padding: 0 },
      { background: '#efefef', dataKey: 12, title: '核算项目类型名称', label: '必选', width: 160, padding: 0 },
      { background: '#efefef', dataKey: 13, title: '凭证种类', label: '有则选', width: 160, padding: 0, repeat: false },
    ])
    expect('repeat' in answer.columns[titles.length + 1]).toBe(false)
    expect(extras).toEqual([
      ['2023', '2000', '供应商', '记账凭证'],
      ['2023', '2000', '供应商', '记账凭证'],
    ])
  })
})
