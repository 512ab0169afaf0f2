// The account balance and auxiliary balance pages: fields by balance style, the header found by the
// words of a balance table, the direction table, and what they add to the rows before cleaning.
import type { Cell } from './types'
import type { Clearing, DirectionRow, FieldOption, KindRules, MappingColumn, Question, SentColumn, Toast } from './index'
import {
  appendColumn,
  assignTitles,
  cellText,
  extraCellsOf,
  findHeaderRow,
  keptRange,
  MOVEMENT,
  optionList,
  restoreClearing,
  setSkipCounts,
  titleIndex,
  type Decision,
  type Pairs,
  type Rows,
  type TitleRules,
} from './common'

const ACCOUNT: Pairs = [
  ['不适用', '其他'],
  ['科目编号', '必选'],
  ['科目名称', '必选'],
]
const ITEM: Pairs = [
  ['核算项目编号', '必选'],
  ['核算项目名称', '必选'],
]
const DIRECTION: Pairs = [['借贷方向', '有则选']]
type Style = 'split' | 'column' | 'signed'

/** The fields of a style: the account (and item) fields, then opening, movement and closing ones. */
function styleLists(head: Pairs, opening: Record<Style, Pairs>, closing: Record<Style, Pairs>): Record<Style, FieldOption[]> {
  const list = (style: Style) => optionList([...head, ...DIRECTION, ...opening[style], ...MOVEMENT, ...closing[style]])
  return { split: list('split'), column: list('column'), signed: list('signed') }
}

const BALANCE_OPTIONS = styleLists(
  ACCOUNT,
  {
    split: [
      ['期初余额借方数', '必选'],
      ['期初余额贷方数', '必选'],
    ],
    column: [
      ['期初方向', '必选'],
      ['期初余额', '必选'],
    ],
    signed: [['期初数', '必选']],
  },
  {
    split: [
      ['期末余额借方数', '必选'],
      ['期末余额贷方数', '必选'],
    ],
    column: [
      ['期末方向', '有则选'],
      ['期末余额', '必选'],
    ],
    signed: [['期末数', '必选']],
  },
)

const AUXILIARY_OPTIONS = styleLists(
  [...ACCOUNT, ...ITEM],
  {
    split: [
      ['期初借方', '必选'],
      ['期初贷方', '必选'],
    ],
    column: [
      ['期初方向', '必选'],
      ['期初数', '必选'],
    ],
    signed: [['期初数', '必选']],
  },
  {
    split: [
      ['期末借方', '必选'],
      ['期末贷方', '必选'],
    ],
    column: [
      ['期末方向', '有则选'],
      ['期末数', '必选'],
    ],
    signed: [['期末数', '必选']],
  },
)

/** Any style text other than the first two is treated as the signed style, as the cleanings do. */
function styleKey(selectType: string): Style {
  if (selectType === '余额分借贷两列') return 'split'
  if (selectType === '余额以借贷列反应方向') return 'column'
  return 'signed'
}

const HEADER_WORDS = ['科目', '编', '余额']
const DETECTION_FAILED: Toast = { kind: 'error', text: '自动设置表头失败，请确认样式是否正确后，根据具体情况选择对应内容' }

export const DUPLICATE_QUESTION: Question = {
  title: '科目编号存在重复项',
  message: '科目编号存在重复项,请问是否自动处理？确定: 自动处理仅保留第一个重复项, 取消: 手动处理',
  confirmText: '确定',
  cancelText: '取消',
  type: 'warning',
}
const MANUAL_DUPLICATES: Toast = { kind: 'warning', text: '您选择了手动处理，请先手动删除重复项，再重新开始' }
const NO_DIRECTION: Toast = { kind: 'error', text: '科目余额表中无借贷方向，请自定义科目借贷方向，并勾选' }

function titleRules(openingBalance: string, pairs: [string, string][]): TitleRules {
  const decide = (t: string): Decision | null => {
    if (t.includes('余额方向') || t.includes('期初方向')) return { option: { value: '期初方向', label: '必选' } }
    if (t.includes('期末方向')) return { option: { value: '期末方向', label: '有则选' } }
    if (t.includes('年初余额')) return { option: { value: openingBalance, label: '必选' } }
    if (t.includes('发生额')) return { option: { value: '借方发生额', label: '必选' } }
    return null
  }
  return {
    pairs: new Map(pairs),
    decide,
    meansDebit: (p) => p.includes('累计') || p.includes('本年') || p.includes('发生额'),
  }
}

const BALANCE_TITLES = titleRules('期初余额', [
  ['期初余额借方数', '期初余额贷方数'],
  ['借方发生额', '贷方发生额'],
  ['期末余额借方数', '期末余额贷方数'],
])
const AUXILIARY_TITLES = titleRules('期初数', [
  ['期初借方', '期初贷方'],
  ['借方发生额', '贷方发生额'],
  ['期末借方', '期末贷方'],
])

function detectBalance(
  rows: Rows,
  columns: MappingColumn[],
  clearing: Clearing,
  options: FieldOption[],
  rules: TitleRules,
  headerFallsBackToFirstRow: boolean,
): Toast[] {
  const toasts: Toast[] = []
  let header = findHeaderRow(rows, HEADER_WORDS)
  if (header < 0 && headerFallsBackToFirstRow && rows.length > 0) header = 0
  if (header < 0) toasts.push(DETECTION_FAILED)
  else assignTitles(rows[header], columns, options, rules)
  setSkipCounts(rows, columns, clearing, header + 1)
  return toasts
}

function restoreDirection(saved: unknown, direction: DirectionRow[]): void {
  if (!Array.isArray(saved)) return
  for (let i = 0; i < direction.length && i < saved.length; i++) {
    const text = saved[i]
    if (text === '借' || text === '贷') direction[i].borrowing = text
  }
}

/** Stops with the question's warning when a kept row, not itself a keyword row, shares its code. */
async function checkDuplicateCodes(rows: Rows, code: number, clearing: Clearing, ask: (q: Question) => Promise<boolean>): Promise<boolean> {
  const keywords = clearing.column_name === '科目编号' && clearing.keywords !== '' ? clearing.keywords.split('#') : []
  const { start, end } = keptRange(rows.length, clearing)
  const seen = new Map<string, number>()
  for (let r = start; r < end; r++) {
    const text = cellText(rows[r][code])
    seen.set(text, (seen.get(text) ?? 0) + 1)
  }
  let duplicated = false
  for (let r = start; r < end && !duplicated; r++) {
    const text = cellText(rows[r][code])
    if (text === '' || (seen.get(text) ?? 0) < 2) continue
    duplicated = !keywords.some((k) => text.includes(k))
  }
  return !duplicated || ask(DUPLICATE_QUESTION)
}

/** The direction of an account, from its first digit; codes starting otherwise get none. */
function directionCell(direction: readonly DirectionRow[], code: number) {
  const byDigit = new Array<string>(9).fill('')
  for (const d of direction) {
    const digit = Number(d.first_num)
    if (Number.isInteger(digit) && digit >= 1 && digit <= 9) byDigit[digit - 1] = d.borrowing
  }
  return (row: readonly Cell[]): Cell => {
    const first = cellText(row[code]).charCodeAt(0)
    return first >= 0x31 && first <= 0x39 ? byDigit[first - 0x31] : ''
  }
}

function balanceShaped(kind: 'balance' | 'auxiliaryBalance'): KindRules {
  const auxiliaryBalance = kind === 'auxiliaryBalance'
  const lists = auxiliaryBalance ? AUXILIARY_OPTIONS : BALANCE_OPTIONS
  return {
    options: (selectType) => lists[styleKey(selectType)].map((o) => ({ ...o })),
    hasDirectionTable: true,
    fields: auxiliaryBalance ? ['account_num', 'account_name'] : [],
    gridFooterMargin: auxiliaryBalance ? 275 : 270,
    rowHeight: auxiliaryBalance ? 30 : 24,
    detect: (rows, columns, clearing, options) =>
      detectBalance(rows, columns, clearing, options, auxiliaryBalance ? AUXILIARY_TITLES : BALANCE_TITLES, auxiliaryBalance),
    restore(entry, clearing, direction) {
      restoreClearing(entry, clearing, [
        'before_num',
        'after_num',
        'column_name',
        'keywords',
        ...(auxiliaryBalance ? (['account_num', 'account_name'] as const) : []),
      ])
      restoreDirection(entry.borrow_direction, direction)
      return typeof entry.checkbox === 'boolean' ? { checkbox: entry.checkbox } : {}
    },
    saved: (direction, checkbox) => ({
      borrowing: direction.map(({ first_num, borrowing }) => ({ first_num, borrowing })),
      checkbox,
    }),
    async prepare({ rows, columns, clearing, direction, checkbox }, ask) {
      const sent: SentColumn[] = columns.map((c) => ({ ...c }))
      if (auxiliaryBalance) {
        appendColumn(sent, '核算项目类型编号', '必选')
        appendColumn(sent, '核算项目类型名称', '必选')
        return { ok: true, columns: sent, extraCells: extraCellsOf([clearing.account_num, clearing.account_name]) }
      }
      const code = titleIndex(columns, '科目编号')
      if (code >= 0 && !(await checkDuplicateCodes(rows, code, clearing, ask))) return { ok: false, toast: MANUAL_DUPLICATES }
      if (titleIndex(columns, '借贷方向') >= 0) return { ok: true, columns: sent, extraCells: null }
      if (!checkbox) return { ok: false, toast: NO_DIRECTION, markCheckbox: true }
      appendColumn(sent, '借贷方向', '必选')
      return { ok: true, columns: sent, extraCells: extraCellsOf([code >= 0 ? directionCell(direction, code) : '']) }
    },
  }
}

export const balanceRules = balanceShaped('balance')
export const auxiliaryBalanceRules = balanceShaped('auxiliaryBalance')
