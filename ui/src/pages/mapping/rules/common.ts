// Pieces the four kinds share: reading cells as text, finding the header row, giving each column a
// target field, counting the rows to skip, and building the cells appended to every row sent.
import type { Cell, SavedMapping } from './types'
import type { Badge, Clearing, ExtraCells, FieldOption, MappingColumn, SentColumn } from './index'

export type Rows = readonly (readonly Cell[])[]

export const NOT_USED: FieldOption = { value: '不适用', label: '其他' }

export type Pairs = readonly (readonly [string, Badge])[]

/** The two movement fields every kind offers, after its other fields. */
export const MOVEMENT: Pairs = [
  ['借方发生额', '必选'],
  ['贷方发生额', '必选'],
]

/** Builds an option list from "value badge" pairs. */
export function optionList(pairs: Pairs): FieldOption[] {
  return pairs.map(([value, label]) => ({ value, label }))
}

/** A cell as the user reads it: empty for null, numbers and booleans in their plain form. */
export function cellText(cell: Cell | undefined): string {
  if (cell === null || cell === undefined) return ''
  return typeof cell === 'string' ? cell : String(cell)
}

/** Position of the first row in which every word (no digits, no true/false) occurs inside some cell, or -1. */
export function findHeaderRow(rows: Rows, words: readonly string[]): number {
  // Runs over every row of a sheet without a header, so it stops at the first word missing and
  // reads only text cells: the header words are never found in a number's digits.
  const holds = (row: readonly Cell[], word: string) => {
    for (let c = 0; c < row.length; c++) {
      const cell = row[c]
      if (typeof cell === 'string' && cell.includes(word)) return true
    }
    return false
  }
  for (let r = 0; r < rows.length; r++) if (words.every((w) => holds(rows[r], w))) return r
  return -1
}

/** What a header text decides by itself, before the prefix search is tried. */
export interface Decision {
  option: FieldOption
  /** The column holds dates or years: the year option is read from the data below the header. */
  readsYear?: boolean
}

export interface TitleRules {
  /** Debit field → the credit field the next column takes, whatever its header says. */
  pairs: ReadonlyMap<string, string>
  decide(text: string): Decision | null
  /** A prefix that still fits several fields but names a movement column. */
  meansDebit(prefix: string): boolean
}

export const DEBIT: FieldOption = { value: '借方发生额', label: '必选' }

/**
 * Narrows the candidates by ever longer beginnings of the header text. `fallback` is true when no
 * candidate fits: the column then takes the first candidate, which stays available to the others.
 */
export function prefixSearch(
  text: string,
  candidates: readonly FieldOption[],
  meansDebit: (prefix: string) => boolean,
): { option: FieldOption; fallback: boolean } {
  const chars = Array.from(text)
  let prefix = ''
  for (let n = 0; n < chars.length; n++) {
    prefix += chars[n]
    const found = candidates.filter((o) => o.value.includes(prefix))
    if (found.length === 0) break
    if (found.length === 1 || n === chars.length - 1) return { option: found[0], fallback: false }
    if (meansDebit(prefix)) return { option: DEBIT, fallback: false }
  }
  // Every field may have been taken already (a header literally reading 不适用 takes that one too).
  return { option: candidates[0] ?? NOT_USED, fallback: true }
}

/**
 * Gives each column the target field its header text suggests, in column order; a column with an
 * empty header keeps its title. `readYear(column)` answers false when the year cannot be read, which
 * ends the detection there (the titles given so far stay). Answers false in that case.
 */
export function assignTitles(
  header: readonly Cell[],
  columns: MappingColumn[],
  options: readonly FieldOption[],
  rules: TitleRules,
  readYear: (column: number) => boolean = () => true,
): boolean {
  let remaining = options.slice()
  let previous: string | null = null
  for (let c = 0; c < columns.length; c++) {
    const text = cellText(header[c])
    const credit = previous === null ? undefined : rules.pairs.get(previous)
    let pick: FieldOption
    let takesIt = true
    let yearColumn = false
    if (credit !== undefined) {
      pick = { value: credit, label: '必选' }
    } else if (text === '') {
      continue
    } else {
      const decision = rules.decide(text)
      if (decision) {
        pick = decision.option
        yearColumn = decision.readsYear === true
      } else {
        const found = prefixSearch(text, remaining, rules.meansDebit)
        pick = found.option
        takesIt = !found.fallback
      }
    }
    columns[c].title = pick.value
    columns[c].label = pick.label
    if (yearColumn && !readYear(c)) return false
    if (takesIt) remaining = remaining.filter((o) => o.value !== pick.value)
    previous = pick.value
  }
  return true
}

const CODE_ROW = /^[0-9]{4}/

/**
 * Sets `before_num` to the first account-code row at or after `from` and `after_num` to the rows
 * below the last one. 'no-column' when no column is titled 科目编号, 'no-code' when no code row
 * was found (the counts are left alone in both cases).
 */
export function setSkipCounts(
  rows: Rows,
  columns: readonly MappingColumn[],
  clearing: Clearing,
  from: number,
): 'set' | 'no-column' | 'no-code' {
  const c = columns.findIndex((col) => col.title === '科目编号')
  if (c < 0) return 'no-column'
  const isCode = (r: number) => CODE_ROW.test(cellText(rows[r][c]))
  let first = from
  while (first < rows.length && !isCode(first)) first++
  if (first >= rows.length) return 'no-code'
  let last = rows.length - 1
  while (!isCode(last)) last--
  clearing.before_num = first
  clearing.after_num = rows.length - 1 - last
  return 'set'
}

/** The rows the cleaning keeps after skipping the top and bottom: positions start ≤ i < end. */
export function keptRange(rowCount: number, clearing: Clearing): { start: number; end: number } {
  const start = Math.min(Math.max(clearing.before_num ?? 0, 0), rowCount)
  const end = Math.max(rowCount - Math.max(clearing.after_num ?? 0, 0), start)
  return { start, end }
}

export function titleIndex(columns: readonly SentColumn[], title: string): number {
  return columns.findIndex((col) => col.title === title)
}

/** Appends a column for cells every row gets at its end. Its dataKey is one past the count, as the
 *  cleaning reads dataKey only for columns it drops, never for these. */
export function appendColumn(columns: SentColumn[], title: string, label: Badge, withRepeat = true): void {
  const column: SentColumn = { background: '#efefef', dataKey: columns.length + 1, title, label, width: 160, padding: 0 }
  if (withRepeat) column.repeat = false
  columns.push(column)
}

/** One appended cell: the same value on every row, or computed from the row. */
export type CellSource = Cell | ((row: readonly Cell[], index: number) => Cell)

/** The per-row function for the appended cells; rows with only constant cells share one array. */
export function extraCellsOf(sources: readonly CellSource[]): ExtraCells | null {
  if (sources.length === 0) return null
  if (sources.every((s) => typeof s !== 'function')) {
    const constant = sources as Cell[]
    return () => constant
  }
  const n = sources.length
  return (row, index) => {
    const out = new Array<Cell>(n)
    for (let k = 0; k < n; k++) {
      const s = sources[k]
      out[k] = typeof s === 'function' ? s(row, index) : s
    }
    return out
  }
}

type ClearingKey = keyof Clearing

/** Copies the listed options from a saved entry; a member missing or of the wrong type is left as it is. */
export function restoreClearing(entry: SavedMapping, clearing: Clearing, keys: readonly ClearingKey[]): void {
  const saved = entry as unknown as Record<string, unknown>
  const target = clearing as unknown as Record<string, unknown>
  for (const key of keys) {
    const value = saved[key]
    const numeric = key === 'year' || key === 'before_num' || key === 'after_num'
    const fits = numeric ? value === null || (typeof value === 'number' && Number.isInteger(value)) : typeof value === 'string'
    if (fits) target[key] = value
  }
}
