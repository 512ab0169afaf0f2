import { describe, expect, it, vi } from 'vitest'
import { defaultDirection, kindRules, type Question } from './index'
import { DUPLICATE_QUESTION } from './balanceRules'
import type { Cell } from './types'
import { clearingOf, columnsOf, deepFreeze, sentRows, titled } from './testSheet'

const balance = kindRules('科目余额表')
const auxiliary = kindRules('辅助科目余额表')
const SPLIT = '余额分借贷两列'
const COLUMN = '余额以借贷列反应方向'
const SIGNED = '余额以正负反应借贷方向'

/** Runs the detection on a sheet whose header row follows a title line; answers titles, badges, counts, toasts. */
function detect(rules = balance, style: string, header: Cell[], more: Cell[][] = []) {
  const rows: Cell[][] = [['科目余额表', ...header.slice(1).map(() => null)], header, ...more]
  const columns = columnsOf(rows)
  const clearing = clearingOf()
  const toasts = rules.detect(rows, columns, clearing, rules.options(style))
  return {
    titles: columns.map((c) => c.title),
    labels: columns.map((c) => c.label),
    before: clearing.before_num,
    after: clearing.after_num,
    toasts,
  }
}

describe('option lists', () => {
  it.each([
    [
      balance,
      SPLIT,
      [
        '不适用',
        '科目编号',
        '科目名称',
        '借贷方向',
        '期初余额借方数',
        '期初余额贷方数',
        '借方发生额',
        '贷方发生额',
        '期末余额借方数',
        '期末余额贷方数',
      ],
    ],
    [
      balance,
      COLUMN,
      ['不适用', '科目编号', '科目名称', '借贷方向', '期初方向', '期初余额', '借方发生额', '贷方发生额', '期末方向', '期末余额'],
    ],
    [balance, SIGNED, ['不适用', '科目编号', '科目名称', '借贷方向', '期初数', '借方发生额', '贷方发生额', '期末数']],
    [balance, '别的样式', ['不适用', '科目编号', '科目名称', '借贷方向', '期初数', '借方发生额', '贷方发生额', '期末数']],
    [
      auxiliary,
      SPLIT,
      [
        '不适用',
        '科目编号',
        '科目名称',
        '核算项目编号',
        '核算项目名称',
        '借贷方向',
        '期初借方',
        '期初贷方',
        '借方发生额',
        '贷方发生额',
        '期末借方',
        '期末贷方',
      ],
    ],
    [
      auxiliary,
      COLUMN,
      [
        '不适用',
        '科目编号',
        '科目名称',
        '核算项目编号',
        '核算项目名称',
        '借贷方向',
        '期初方向',
        '期初数',
        '借方发生额',
        '贷方发生额',
        '期末方向',
        '期末数',
      ],
    ],
    [
      auxiliary,
      SIGNED,
      ['不适用', '科目编号', '科目名称', '核算项目编号', '核算项目名称', '借贷方向', '期初数', '借方发生额', '贷方发生额', '期末数'],
    ],
  ])('%#: values in order', (rules, style, values) => {
    expect(rules.options(style).map((o) => o.value)).toEqual(values)
  })

  it('badges: 不适用 其他, the optional ones 有则选, the rest 必选', () => {
    const badges = Object.fromEntries(balance.options(COLUMN).map((o) => [o.value, o.label]))
    expect(badges).toMatchObject({ 不适用: '其他', 借贷方向: '有则选', 期末方向: '有则选', 期初方向: '必选', 科目编号: '必选' })
  })

  it('hands out fresh lists the page may change', () => {
    balance.options(SPLIT)[0].value = 'x'
    expect(balance.options(SPLIT)[0].value).toBe('不适用')
  })

  it('page shapes', () => {
    expect([balance.hasDirectionTable, balance.fields, balance.gridFooterMargin, balance.rowHeight]).toEqual([true, [], 270, 24])
    expect([auxiliary.hasDirectionTable, auxiliary.fields, auxiliary.gridFooterMargin, auxiliary.rowHeight]).toEqual([
      true,
      ['account_num', 'account_name'],
      275,
      30,
    ])
  })
})

describe('header detection', () => {
  it.each([
    {
      name: 'two-level split header: the empty cell after a debit field takes its credit field',
      rules: balance,
      style: SPLIT,
      header: ['科目编码', '科目名称', '期初余额', '', '本期发生额', '', '期末余额', ''],
      titles: ['科目编号', '科目名称', '期初余额借方数', '期初余额贷方数', '借方发生额', '贷方发生额', '期末余额借方数', '期末余额贷方数'],
    },
    {
      name: '方向 fits three fields to its end: the first',
      rules: balance,
      style: COLUMN,
      header: ['科目编码', '科目名称', '方向', '期初余额', '借方发生额', '贷方发生额', '期末余额'],
      titles: ['科目编号', '科目名称', '借贷方向', '期初余额', '借方发生额', '贷方发生额', '期末余额'],
    },
    {
      name: 'words that decide by themselves',
      rules: balance,
      style: COLUMN,
      header: ['科目编码', '科目名称', '余额方向', '年初余额', '本期发生额', '', '期末方向', '期末余额'],
      titles: ['科目编号', '科目名称', '期初方向', '期初余额', '借方发生额', '贷方发生额', '期末方向', '期末余额'],
    },
    {
      name: 'a header nothing fits becomes 不适用 and leaves 不适用 to the next one',
      rules: balance,
      style: SIGNED,
      header: ['备注', '科目编码', '科目名称', '说明', '期初余额', '期末余额'],
      titles: ['不适用', '科目编号', '科目名称', '不适用', '期初数', '期末数'],
    },
    {
      name: 'auxiliary pairs and 年初余额 as 期初数',
      rules: auxiliary,
      style: SPLIT,
      header: ['科目编码', '科目名称', '核算项目编码', '核算项目名称', '期初借方余额', '', '本期发生额', '', '期末借方余额', ''],
      titles: [
        '科目编号',
        '科目名称',
        '核算项目编号',
        '核算项目名称',
        '期初借方',
        '期初贷方',
        '借方发生额',
        '贷方发生额',
        '期末借方',
        '期末贷方',
      ],
    },
    {
      name: 'auxiliary 年初余额',
      rules: auxiliary,
      style: SIGNED,
      header: ['科目编码', '科目名称', '年初余额', '期末数'],
      titles: ['科目编号', '科目名称', '期初数', '期末数'],
    },
  ])('$name', ({ rules, style, header, titles }) => {
    const found = detect(rules, style, header)
    expect(found.titles).toEqual(titles)
    expect(found.toasts).toEqual([])
  })

  it('badges come with the fields: 有则选 for 期末方向, 其他 for the fallback', () => {
    const found = detect(balance, COLUMN, ['科目编码', '备注', '期末方向', '本期发生额', '', '期末余额'])
    expect(found.labels).toEqual(['必选', '其他', '有则选', '必选', '必选', '必选'])
  })

  it('the header row holds 科目, 编 and 余额 in its own cells, not spread over rows', () => {
    const rows: Cell[][] = [
      ['余额表 2023', null, null],
      ['科目编码', '科目名称', null],
      ['', '', '期初余额'],
      ['1001', '库存现金', 5],
    ]
    const columns = columnsOf(rows)
    balance.detect(rows, columns, clearingOf(), balance.options(SIGNED))
    expect(columns.map((c) => c.title)).toEqual(['余额表 2023', '', ''])
    // Row 2 alone does not qualify, and neither does row 1: no header row at all on this sheet.
    const qualifying: Cell[][] = [['科目编码', '科目名称', '期初余额'], ...rows.slice(3)]
    const cols2 = columnsOf(qualifying)
    balance.detect(qualifying, cols2, clearingOf(), balance.options(SIGNED))
    expect(cols2.map((c) => c.title)).toEqual(['科目编号', '科目名称', '期初数'])
  })

  it('no header row: the balance page assigns nothing and says the detection failed', () => {
    const rows: Cell[][] = [
      ['代码', '名称', '金额'],
      ['1001', '库存现金', 5],
    ]
    const columns = columnsOf(rows)
    const toasts = balance.detect(rows, columns, clearingOf(), balance.options(SIGNED))
    expect(columns.map((c) => c.title)).toEqual(['代码', '名称', '金额'])
    expect(toasts).toEqual([{ kind: 'error', text: '自动设置表头失败，请确认样式是否正确后，根据具体情况选择对应内容' }])
  })

  it('no header row: the auxiliary balance page reads row 0 as the header', () => {
    const rows: Cell[][] = [
      ['科目编码', '核算项目名称', '期末数'],
      ['1122', '甲公司', 5],
    ]
    const columns = columnsOf(rows)
    const toasts = auxiliary.detect(rows, columns, clearingOf(), auxiliary.options(SIGNED))
    expect(columns.map((c) => c.title)).toEqual(['科目编号', '核算项目名称', '期末数'])
    expect(toasts).toEqual([])
  })
})

describe('skip counts', () => {
  const header = ['科目编码', '科目名称', '期初余额']
  it.each([
    {
      name: 'title, header, second header, data from row 3, a total below',
      more: [
        ['', '', '借'],
        ['1001', '现金', 1],
        ['1002', '银行', 2],
        ['合计', '', 3],
      ],
      before: 3,
      after: 1,
    },
    {
      name: 'numeric codes count as codes',
      more: [
        [1001, '现金', 1],
        [100101, '零钱', 1],
      ],
      before: 2,
      after: 0,
    },
    {
      name: 'codes of fewer than four digits leave the counts at 0',
      more: [
        ['101', '现金', 1],
        ['102', '银行', 2],
      ],
      before: 0,
      after: 0,
    },
    {
      name: 'a code row inside the data does not move the end',
      more: [
        ['1001', '', 1],
        ['小计', '', 1],
        ['2001', '', 1],
        ['', '', 1],
        ['', '', 1],
      ],
      before: 2,
      after: 2,
    },
  ])('$name', ({ more, before, after }) => {
    const found = detect(balance, SIGNED, header, more as Cell[][])
    expect([found.before, found.after]).toEqual([before, after])
    expect(found.toasts).toEqual([])
  })

  it('no 科目编号 column: the counts stay as they were', () => {
    const rows: Cell[][] = [['代码'], ['1001']]
    const clearing = clearingOf({ before_num: 4, after_num: 5 })
    balance.detect(rows, columnsOf(rows), clearing, balance.options(SIGNED))
    expect([clearing.before_num, clearing.after_num]).toEqual([4, 5])
  })
})

describe('restore and save', () => {
  const entry = {
    columns_name: [],
    year: 1999,
    account_num: '2000',
    account_name: '供应商',
    before_num: 3,
    after_num: 1,
    column_name: '科目名称',
    keywords: '合计',
    borrow_direction: ['贷', '贷', '贷', '贷', '贷', '贷', '贷', '贷', '借'],
    checkbox: true,
  }

  it('the balance page takes the table, counts, keyword options and tick box, not the year or item type', () => {
    const clearing = clearingOf()
    const direction = defaultDirection()
    expect(balance.restore(entry, clearing, direction)).toEqual({ checkbox: true })
    expect(clearing).toEqual(clearingOf({ before_num: 3, after_num: 1, column_name: '科目名称', keywords: '合计' }))
    expect(direction.map((d) => d.borrowing)).toEqual(entry.borrow_direction)
    expect(direction.map((d) => d.first_num)).toEqual(['1', '2', '3', '4', '5', '6', '7', '8', '9'])
  })

  it('the auxiliary balance page also takes the item type code and name', () => {
    const clearing = clearingOf()
    auxiliary.restore(entry, clearing, defaultDirection())
    expect(clearing).toEqual(
      clearingOf({ account_num: '2000', account_name: '供应商', before_num: 3, after_num: 1, column_name: '科目名称', keywords: '合计' }),
    )
  })

  it('an entry lacking members leaves those options alone', () => {
    const clearing = clearingOf({ keywords: '小计' })
    const direction = defaultDirection()
    const partial = { columns_name: [], before_num: 2, borrow_direction: ['贷'] } as never
    expect(balance.restore(partial, clearing, direction)).toEqual({})
    expect(clearing).toEqual(clearingOf({ keywords: '小计', before_num: 2 }))
    expect(direction.map((d) => d.borrowing).join('')).toBe('贷贷贷贷借贷借贷借')
  })

  it('saves the nine rows and the tick box', () => {
    const direction = defaultDirection()
    const saved = balance.saved(direction, true)
    expect(saved).toEqual({ borrowing: defaultDirection(), checkbox: true })
    expect(saved.borrowing).not.toBe(direction)
    expect(
      defaultDirection()
        .map((d) => d.first_num + d.borrowing)
        .join(' '),
    ).toBe('1借 2贷 3贷 4贷 5借 6贷 7借 8贷 9借')
  })
})

describe('before the cleaning call', () => {
  const TITLES = ['科目编号', '科目名称', '期初数', '借方发生额', '贷方发生额', '期末数']
  const sheet = (codes: Cell[]): Cell[][] => [
    ['科目编码', '科目名称', '期初数', '借方', '贷方', '期末数'],
    ...codes.map((c) => [c, 'x', 1, 2, 3, 4]),
  ]
  const never = () => Promise.reject(new Error('not asked'))

  function prepare(
    codes: Cell[],
    options: { clearing?: Parameters<typeof clearingOf>[0]; checkbox?: boolean; titles?: string[] } = {},
    ask: (q: Question) => Promise<boolean> = never,
  ) {
    const rows = deepFreeze(sheet(codes))
    const columns = deepFreeze(titled(options.titles ?? TITLES))
    const input = {
      rows,
      columns,
      clearing: clearingOf({ before_num: 1, ...options.clearing }),
      direction: defaultDirection(),
      checkbox: options.checkbox ?? true,
    }
    return balance.prepare(input, ask).then((answer) => ({ answer, rows }))
  }

  describe('duplicate codes', () => {
    it('two kept rows with one code: the question, and 取消 stops with the warning', async () => {
      const ask = vi.fn().mockResolvedValue(false)
      const { answer } = await prepare(['1001', '1002', '1001'], {}, ask)
      expect(ask).toHaveBeenCalledWith(DUPLICATE_QUESTION)
      expect(DUPLICATE_QUESTION).toEqual({
        title: '科目编号存在重复项',
        message: '科目编号存在重复项,请问是否自动处理？确定: 自动处理仅保留第一个重复项, 取消: 手动处理',
        confirmText: '确定',
        cancelText: '取消',
        type: 'warning',
      })
      expect(answer).toEqual({ ok: false, toast: { kind: 'warning', text: '您选择了手动处理，请先手动删除重复项，再重新开始' } })
    })

    it('a code written as a number repeats its text; 确定 goes on', async () => {
      const ask = vi.fn().mockResolvedValue(true)
      const { answer } = await prepare(['1001', 1001], {}, ask)
      expect(ask).toHaveBeenCalledOnce()
      expect(answer.ok).toBe(true)
    })

    it.each([
      { name: 'codes only repeat in skipped rows', codes: ['1001', '1002', '1001'], clearing: { after_num: 1 } },
      {
        name: 'repeated codes that hold a keyword of the code column',
        codes: ['1001', '小计', '小计'],
        clearing: { column_name: '科目编号', keywords: '合计#小计' },
      },
      {
        name: 'a keyword list with an empty item exempts every row',
        codes: ['1001', '1001'],
        clearing: { column_name: '科目编号', keywords: '合计#' },
      },
      { name: 'empty code cells are no codes', codes: [null, '', null, ''], clearing: {} },
    ])('no question: $name', async ({ codes, clearing }) => {
      const { answer } = await prepare(codes, { clearing })
      expect(answer.ok).toBe(true)
    })

    it.each([
      { name: 'keywords of another column', clearing: { column_name: '科目名称', keywords: '小计' } },
      { name: 'an empty keyword text', clearing: { column_name: '科目编号', keywords: '' } },
    ])('still asked: $name', async ({ clearing }) => {
      const ask = vi.fn().mockResolvedValue(true)
      await prepare(['小计', '小计'], { clearing }, ask)
      expect(ask).toHaveBeenCalledOnce()
    })
  })

  describe('direction column', () => {
    it('a mapped 借贷方向 column: nothing appended, tick box or not', async () => {
      const { answer } = await prepare(['1001'], { titles: [...TITLES, '借贷方向'], checkbox: false })
      expect(answer).toEqual({ ok: true, columns: titled([...TITLES, '借贷方向']), extraCells: null })
    })

    it('none and the tick box unticked: the error with the red tick box', async () => {
      const { answer } = await prepare(['1001'], { checkbox: false })
      expect(answer).toEqual({
        ok: false,
        toast: { kind: 'error', text: '科目余额表中无借贷方向，请自定义科目借贷方向，并勾选' },
        markCheckbox: true,
      })
    })

    it('ticked: every row, header included, gets the direction of its first digit', async () => {
      const codes: Cell[] = ['1001', '2202', 6001, '0101', 'A100', null, '', ' 1001', '9']
      const { answer, rows } = await prepare(codes)
      if (!answer.ok) throw new Error('stopped')
      expect(answer.columns).toEqual([
        ...titled(TITLES),
        { background: '#efefef', dataKey: 7, title: '借贷方向', label: '必选', width: 160, padding: 0, repeat: false },
      ])
      expect(sentRows(rows, answer.extraCells).map((r) => r[6])).toEqual(['', '借', '贷', '贷', '', '', '', '', '', '借'])
    })

    it('follows the table as the user set it', async () => {
      const rows = sheet(['1001', '5001'])
      const direction = defaultDirection()
      direction[0].borrowing = '贷'
      const answer = await balance.prepare({ rows, columns: titled(TITLES), clearing: clearingOf(), direction, checkbox: true }, never)
      if (!answer.ok) throw new Error('stopped')
      expect(sentRows(rows, answer.extraCells).map((r) => r[6])).toEqual(['', '贷', '借'])
    })
  })

  it('auxiliary balance: every row ends with the item type code and name, whatever the tick box', async () => {
    const rows = deepFreeze([
      ['科目编码', '核算项目名称'],
      ['1122', '甲公司'],
      ['1122', '乙公司'],
    ] as Cell[][])
    const columns = deepFreeze(titled(['科目编号', '核算项目名称']))
    const clearing = clearingOf({ account_num: '2000', account_name: '供应商' })
    const answer = await auxiliary.prepare({ rows, columns, clearing, direction: defaultDirection(), checkbox: false }, never)
    if (!answer.ok) throw new Error('stopped')
    expect(answer.columns.slice(2)).toEqual([
      { background: '#efefef', dataKey: 3, title: '核算项目类型编号', label: '必选', width: 160, padding: 0, repeat: false },
      { background: '#efefef', dataKey: 4, title: '核算项目类型名称', label: '必选', width: 160, padding: 0, repeat: false },
    ])
    expect(sentRows(rows, answer.extraCells)).toEqual([
      ['科目编码', '核算项目名称', '2000', '供应商'],
      ['1122', '甲公司', '2000', '供应商'],
      ['1122', '乙公司', '2000', '供应商'],
    ])
  })
})
