// Small helpers for the rules' tests: the page's first columns, its default options, and the rows as
// the cleaning receives them.
import type { Cell } from './types'
import type { Clearing, ExtraCells, MappingColumn } from './index'

export function columnsOf(rows: readonly (readonly Cell[])[]): MappingColumn[] {
  return rows[0].map((cell, dataKey) => ({
    background: '#efefef',
    dataKey,
    title: cell === null ? '' : String(cell),
    label: '',
    width: 160,
    padding: 0,
    repeat: false,
  }))
}

export function clearingOf(changes: Partial<Clearing> = {}): Clearing {
  return {
    year: 2022,
    account_num: '1000',
    account_name: '客商辅助',
    before_num: 0,
    after_num: 0,
    column_name: '',
    keywords: '',
    ...changes,
  }
}

/** The rows with the appended cells, as the page sends them. */
export function sentRows(rows: readonly (readonly Cell[])[], extra: ExtraCells | null): Cell[][] {
  return rows.map((row, i) => [...row, ...(extra ? extra(row, i) : [])])
}

/** Columns titled as given, as the page holds them after the user chose every field. */
export function titled(titles: readonly string[]): MappingColumn[] {
  return titles.map((title, dataKey) => ({ background: '#efefef', dataKey, title, label: '必选', width: 160, padding: 0, repeat: false }))
}

export function deepFreeze<T>(value: T): T {
  if (value && typeof value === 'object') {
    for (const inner of Object.values(value)) deepFreeze(inner)
    Object.freeze(value)
  }
  return value
}
