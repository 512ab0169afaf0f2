// The journal and auxiliary detail pages: voucher-list fields under every style, the header found by
// the words of a voucher list, the accounting year read from the data, and the date, year, month and
// voucher-kind cells every row must carry before cleaning.
import type { Cell } from './types'
import type { Clearing, DirectionRow, FieldOption, KindRules, MappingColumn, SentColumn, Toast } from './index'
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
  type CellSource,
  type Decision,
  type Rows,
  type TitleRules,
} from './common'

const VOUCHER_LINE = [
  ['不适用', '其他'],
  ['记账时间', '有则选'],
  ['会计年', '有则选'],
  ['会计月', '有则选'],
  ['会计日', '其他'],
  ['凭证种类', '有则选'],
  ['凭证编号', '必选'],
  ['编号', '有则选'],
  ['业务说明', '必选'],
  ['科目编号', '必选'],
] as const

const JOURNAL_OPTIONS = optionList([...VOUCHER_LINE, ['科目名称', '必选'], ...MOVEMENT])
const DETAIL_OPTIONS = optionList([...VOUCHER_LINE, ['科目名称', '有则选'], ['核算项目ID', '必选'], ['核算项目名称', '必选'], ...MOVEMENT])

const HEADER_WORDS = ['凭证', '科目', '借', '贷']
const DETECTION_FAILED: Toast = { kind: 'info', text: '自动设置表头失败，请根据具体情况选择对应内容' }
const NO_CODE_ROW: Toast = { kind: 'error', text: '自动设置清洗数据成功，请手动设置' }
const BAD_DATE: Toast = { kind: 'error', text: '记账时间格式错误，必须为‘yyyy-mm-dd’或‘mm-dd’格式' }
const NO_DATE: Record<'journal' | 'auxiliaryDetail', Toast> = {
  journal: { kind: 'error', text: '表头必须包含‘记账时间’或‘会计月’' },
  auxiliaryDetail: { kind: 'error', text: '表头必须包含‘记账时间’或‘会计年’、‘会计月’' },
}
const VOUCHER_KIND = '记账凭证'
const DAY_WHEN_UNKNOWN = '28'

/** A booking date: four digits, two and two, each group optionally after "-" or "/", anywhere in the text. */
const DATE = /([0-9]{4})[-/]?([0-9]{2})[-/]?([0-9]{2})/
const LEADING_NUMBER = /^\s*([+-]?[0-9]+)/
const LARGEST_YEAR = 9999

/**
 * The accounting year a data cell gives. A date gives its first four digits (20230315 → 2023);
 * anything else its leading whole number (2022年 → 2022) when the year field can hold it. A bare
 * date serial (45000) is not a year, so the year is left empty for the user to fill in.
 */
export function yearOf(cell: Cell): number | null {
  const text = cellText(cell)
  const date = DATE.exec(text)
  if (date) return Number(date[1])
  const lead = LEADING_NUMBER.exec(text)
  if (!lead) return null
  const year = Number(lead[1])
  return year >= 0 && year <= LARGEST_YEAR ? year : null
}

function titleRules(auxiliaryDetail: boolean): TitleRules {
  const yearMonthBadge = auxiliaryDetail ? '必选' : '有则选'
  const decide = (t: string): Decision | null => {
    if (t.includes('摘要') || t.includes('说明')) return { option: { value: '业务说明', label: '必选' } }
    if (t.includes('凭证') && t.includes('号')) return { option: { value: '凭证编号', label: '必选' } }
    if (t.includes('日期')) return { option: { value: '记账时间', label: '必选' }, readsYear: true }
    // Not offered on these pages: the column is refused at confirmation until the user changes it.
    if (t.includes('年初余额')) return { option: { value: '期初余额', label: '必选' } }
    if (t.includes('年')) return { option: { value: '会计年', label: yearMonthBadge }, readsYear: true }
    if (t.includes('月')) return { option: { value: '会计月', label: yearMonthBadge } }
    return null
  }
  return {
    pairs: new Map([['借方发生额', '贷方发生额']]),
    decide,
    meansDebit: (p) => p.includes('借方'),
  }
}

function detectVoucher(rows: Rows, columns: MappingColumn[], clearing: Clearing, options: FieldOption[], rules: TitleRules): Toast[] {
  const toasts: Toast[] = []
  const header = findHeaderRow(rows, HEADER_WORDS)
  const readYear = (column: number) => {
    const below = rows[header + 2]
    if (below === undefined) return false
    clearing.year = yearOf(below[column])
    return true
  }
  if (header < 0 || !assignTitles(rows[header], columns, options, rules, readYear)) toasts.push(DETECTION_FAILED)
  if (setSkipCounts(rows, columns, clearing, header + 1) === 'no-code') toasts.push(NO_CODE_ROW)
  return toasts
}

/**
 * The month of every kept row's booking date, two digits as written, or null when a kept row holds
 * no date. Kept in one byte per row so a long journal costs little.
 */
function keptMonths(rows: Rows, dateColumn: number, start: number, end: number): Uint8Array | null {
  const months = new Uint8Array(end - start)
  for (let r = start; r < end; r++) {
    const date = DATE.exec(cellText(rows[r][dateColumn]))
    if (!date) return null
    months[r - start] = Number(date[2])
  }
  return months
}

const TWO_DIGITS = Array.from({ length: 100 }, (_, n) => String(n).padStart(2, '0'))

type DateStep = { ok: true; sources: CellSource[] } | { ok: false; toast: Toast }

/** Appends what is missing of 会计年, 会计月 and 记账时间, from whichever of the date or the month is mapped. */
function dateFields(rows: Rows, columns: SentColumn[], clearing: Clearing, missing: Toast): DateStep {
  const date = titleIndex(columns, '记账时间')
  const month = titleIndex(columns, '会计月')
  const year = titleIndex(columns, '会计年')
  const yearText = clearing.year === null ? null : String(clearing.year)
  const sources: CellSource[] = []
  if (date >= 0) {
    const { start, end } = keptRange(rows.length, clearing)
    const months = month < 0 ? keptMonths(rows, date, start, end) : null
    if (month < 0 && months === null) return { ok: false, toast: BAD_DATE }
    if (year < 0) {
      appendColumn(columns, '会计年', '有则选')
      sources.push(yearText)
    }
    if (months !== null) {
      appendColumn(columns, '会计月', '有则选')
      sources.push((_row, i) => (i >= start && i < end ? TWO_DIGITS[months[i - start]] : null))
    }
    return { ok: true, sources }
  }
  if (month >= 0) {
    const day = titleIndex(columns, '会计日')
    if (year < 0) {
      appendColumn(columns, '会计年', '有则选')
      sources.push(yearText)
    }
    appendColumn(columns, '记账时间', '有则选')
    const yearPart = year < 0 ? (yearText ?? '') : null
    sources.push((row) => {
      const y = yearPart ?? cellText(row[year])
      const d = day < 0 ? DAY_WHEN_UNKNOWN : cellText(row[day])
      return `${y}-${cellText(row[month])}-${d}`
    })
    return { ok: true, sources }
  }
  return { ok: false, toast: missing }
}

const FIXED_BORROWING: DirectionRow[] = [
  { first_num: '1', borrowing: '借' },
  { first_num: '2', borrowing: '贷' },
]

function voucherShaped(kind: 'journal' | 'auxiliaryDetail'): KindRules {
  const auxiliaryDetail = kind === 'auxiliaryDetail'
  const list = auxiliaryDetail ? DETAIL_OPTIONS : JOURNAL_OPTIONS
  const rules = titleRules(auxiliaryDetail)
  return {
    options: () => list.map((o) => ({ ...o })),
    hasDirectionTable: false,
    fields: auxiliaryDetail ? ['year', 'account_num', 'account_name'] : ['year'],
    gridFooterMargin: auxiliaryDetail ? 320 : 280,
    rowHeight: 24,
    detect: (rows, columns, clearing, options) => detectVoucher(rows, columns, clearing, options, rules),
    restore(entry, clearing) {
      restoreClearing(entry, clearing, [
        'year',
        'before_num',
        'after_num',
        'column_name',
        'keywords',
        ...(auxiliaryDetail ? (['account_num', 'account_name'] as const) : []),
      ])
      return {}
    },
    saved: () => ({ borrowing: FIXED_BORROWING.map((d) => ({ ...d })), checkbox: false }),
    async prepare({ rows, columns, clearing }) {
      const sent: SentColumn[] = columns.map((c) => ({ ...c }))
      const dates = dateFields(rows, sent, clearing, NO_DATE[kind])
      if (!dates.ok) return { ok: false, toast: dates.toast }
      const sources = dates.sources
      if (auxiliaryDetail) {
        appendColumn(sent, '核算项目类型编号', '必选', false)
        appendColumn(sent, '核算项目类型名称', '必选', false)
        sources.push(clearing.account_num, clearing.account_name)
      }
      if (titleIndex(sent, '凭证种类') < 0) {
        appendColumn(sent, '凭证种类', '有则选')
        sources.push(VOUCHER_KIND)
      }
      return { ok: true, columns: sent, extraCells: extraCellsOf(sources) }
    },
  }
}

export const journalRules = voucherShaped('journal')
export const auxiliaryDetailRules = voucherShaped('auxiliaryDetail')
