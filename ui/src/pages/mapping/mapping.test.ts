import { describe, expect, it, vi } from 'vitest'
import { JsonText } from '@/host/bridge'
import {
  changeHeader,
  checkColumns,
  cleaningArgs,
  columnsFromRows,
  defaultClearing,
  isDropped,
  restoreTitles,
  saveConfigArgs,
  savedEntry,
  type PageSource,
} from './mapping'
import type { FieldOption, MappingColumn } from './rules'

vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)

const OPTIONS: FieldOption[] = [
  { value: '不适用', label: '其他' },
  { value: '科目编号', label: '必选' },
  { value: '科目名称', label: '必选' },
  { value: '借贷方向', label: '有则选' },
  { value: '借方发生额', label: '必选' },
]

function columnsTitled(...titles: string[]): MappingColumn[] {
  return columnsFromRows([titles])
}

const titles = (columns: MappingColumn[]) => columns.map((c) => c.title)

describe('columns from row 0', () => {
  it('one column per cell, titled with its text, in the shape the commands take', () => {
    expect(
      columnsFromRows([
        ['科目编码', null, 12, true],
        ['1001', '现金', 1, false],
      ]),
    ).toEqual([
      { background: '#efefef', dataKey: 0, title: '科目编码', label: '', width: 160, padding: 0, repeat: false },
      { background: '#efefef', dataKey: 1, title: '', label: '', width: 160, padding: 0, repeat: false },
      { background: '#efefef', dataKey: 2, title: '12', label: '', width: 160, padding: 0, repeat: false },
      { background: '#efefef', dataKey: 3, title: 'true', label: '', width: 160, padding: 0, repeat: false },
    ])
  })

  it('a sheet without rows has no columns', () => {
    expect(columnsFromRows([])).toEqual([])
  })
})

describe('changing a header', () => {
  it.each([
    ['choosing a field another column holds', ['科目编号', '科目名称', 'x'], 2, '科目编号', ['不适用', '科目名称', '科目编号']],
    ['clearing: other empty titles become 不适用', ['', '科目名称', ''], 1, '', ['不适用', '', '不适用']],
    ['a field nobody holds', ['a', 'b'], 0, '借贷方向', ['借贷方向', 'b']],
    ['不适用 may be held twice', ['不适用', 'b'], 1, '不适用', ['不适用', '不适用']],
  ])('%s', (_case, before, index, value, after) => {
    const columns = columnsTitled(...before)
    columns.forEach((c) => (c.repeat = true))
    changeHeader(columns, index, value, OPTIONS)
    expect(titles(columns)).toEqual(after)
    expect(columns[index].label).toBe(OPTIONS.find((o) => o.value === value)?.label ?? '')
    // The changed column and every reset one lose their red mark; the rest keep it.
    columns.forEach((c, i) => expect(c.repeat).toBe(i !== index && before[i] === after[i] && before[i] !== value))
    columns.filter((c, i) => i !== index && before[i] !== after[i]).forEach((c) => expect(c.label).toBe('其他'))
  })
})

describe('rows a cleaning drops', () => {
  it.each([
    [{ before_num: 3, after_num: 0 }, [true, true, true, false, false, false]],
    [{ before_num: 0, after_num: 2 }, [false, false, false, false, true, true]],
    [{ before_num: 1, after_num: 1 }, [true, false, false, false, false, true]],
    [{ before_num: null, after_num: null }, [false, false, false, false, false, false]],
    [{ before_num: 4, after_num: 4 }, [true, true, true, true, true, true]],
  ])('%j over six rows', (counts, dropped) => {
    expect(dropped.map((_d, i) => isDropped(i, 6, counts))).toEqual(dropped)
  })
})

describe('the checks before a cleaning', () => {
  const full = ['科目编号', '科目名称', '借方发生额']
  it.each([
    ['every field in place', [...full, '不适用', '不适用'], [], []],
    ['an empty title', [...full, ''], ['请将表格表头选择完整，不能为空'], []],
    ['missing fields, in the list’s order', ['借方发生额', '借贷方向'], ['表头必须包含：科目编号、科目名称'], []],
    ['a field twice', [...full, '科目名称'], ['存在除‘不适用’之外的多个相同表头, 请重新选择'], [1, 3]],
    ['a left-over first-row text', [...full, '科目', '期初余额'], ['表头存在非选择内容！', '表头存在非选择内容！'], [3, 4]],
    // The empty title is found first, before the missing fields.
    ['empty and missing', ['', '科目名称'], ['请将表格表头选择完整，不能为空'], []],
  ])('%s', (_case, columnTitles, toasts, marked) => {
    const columns = columnsTitled(...columnTitles)
    const result = checkColumns(columns, OPTIONS)
    expect(result.map((t) => t.text)).toEqual(toasts)
    result.forEach((t) => expect(t.kind).toBe('error'))
    expect(columns.flatMap((c, i) => (c.repeat ? [i] : []))).toEqual(marked)
  })
})

describe('a saved mapping', () => {
  it('restores titles by position; extra columns keep their text, extra elements are ignored', () => {
    const columns = columnsTitled('编码', '名称', '备注')
    restoreTitles(columns, {
      columns_name: [
        { title: '科目编号', label: '必选' },
        { title: '科目名称', label: '必选' },
      ],
    })
    expect(columns.map((c) => [c.title, c.label])).toEqual([
      ['科目编号', '必选'],
      ['科目名称', '必选'],
      ['备注', ''],
    ])
    const two = columnsTitled('a', 'b')
    restoreTitles(two, {
      columns_name: [
        { title: 'x', label: '其他' },
        { title: 'y', label: '其他' },
        { title: 'z', label: '其他' },
      ],
    })
    expect(titles(two)).toEqual(['x', 'y'])
  })

  it.each([
    [[200, { columns_name: [] }], true],
    [[201, null], false],
    [[200, null], false],
    [[200, [1]], false],
    [null, false],
  ])('the answer %j holds one: %s', (answer, found) => {
    expect(savedEntry(answer) !== null).toBe(found)
  })
})

describe('command arguments', () => {
  const journal: PageSource = { kind: '序时账', filePath: '/d/序时账.xlsx', sheetType: '序时账', selectType: '余额分借贷两列' }
  const rows = [
    ['日期', '金额'],
    ['2023-01-05', 12.5],
  ]

  it('cleaning: rows as JSON text, plain columns, options, style and the file', () => {
    const columns = columnsTitled('记账时间', '借方发生额')
    const appended = { background: '#efefef', dataKey: 3, title: '凭证种类', label: '有则选', width: 160, padding: 0 }
    const args = cleaningArgs(journal, rows, () => ['记账凭证'], [...columns, appended], defaultClearing())
    expect(args.data).toBeInstanceOf(JsonText)
    expect(JSON.parse(args.data.text)).toEqual([
      ['日期', '金额', '记账凭证'],
      ['2023-01-05', 12.5, '记账凭证'],
    ])
    expect(args.columns[2]).toEqual(appended)
    expect(args.columns[2]).not.toHaveProperty('repeat')
    expect(args).toMatchObject({ clearing: defaultClearing(), selectType: '余额分借贷两列', filePath: '/d/序时账.xlsx' })
  })

  it('the balance cleaning is not told the file', () => {
    const args = cleaningArgs({ ...journal, kind: '科目余额表' }, rows, null, [], defaultClearing())
    expect(args).not.toHaveProperty('filePath')
    expect(args.data.text).toBe(JSON.stringify(rows))
  })

  it('save_config: file, kind, columns, options and what the kind saves of its table', () => {
    const direction = [{ first_num: '1', borrowing: '借' }]
    const args = saveConfigArgs(journal, columnsTitled('科目编号'), defaultClearing(), direction, true, {
      saved: (d, c) => ({ borrowing: [...d, { first_num: '2', borrowing: '贷' }], checkbox: !c }),
    })
    expect(args).toEqual({
      fileName: '/d/序时账.xlsx',
      sheetName: '序时账',
      columns: columnsTitled('科目编号'),
      clearing: defaultClearing(),
      borrowing: [
        { first_num: '1', borrowing: '借' },
        { first_num: '2', borrowing: '贷' },
      ],
      checkbox: false,
    })
  })
})
