// What differs between the four mapping pages, behind one interface, so the page never
// branches on the kind itself.
import type { DataKind } from '@/state/kinds'
import type { ClearingBalance } from '@/host/contract'
import type { Cell, SavedMapping } from './types'
import { auxiliaryBalanceRules, balanceRules } from './balanceRules'
import { auxiliaryDetailRules, journalRules } from './voucherRules'

export type { Cell, SavedMapping }

export type Badge = '必选' | '有则选' | '其他'
export interface FieldOption {
  value: string
  label: Badge
}
/** One source column as the grid shows it and the cleaning commands receive it. */
export interface MappingColumn {
  background: string
  dataKey: number
  title: string
  label: string
  width: number
  padding: number
  repeat: boolean
}
/** The cleaning options of one sheet. */
export type Clearing = ClearingBalance
/** One row of the direction table: first digit '1'..'9', '借' | '贷'. */
export interface DirectionRow {
  first_num: string
  borrowing: string
}
export type ToastKind = 'error' | 'warning' | 'info' | 'success'
export interface Toast {
  kind: ToastKind
  text: string
}
export interface Question {
  title: string
  message: string
  confirmText: string
  cancelText: string
  type: 'warning'
}
/** Cells a kind appends to each row sent (in the order of its appended columns); `index` is the row's position. */
export type ExtraCells = (row: readonly Cell[], index: number) => Cell[]

/** A column as the cleaning command receives it. Columns the kinds append may leave out `repeat`
 *  (the back end ignores it); JSON.stringify drops an undefined `repeat` the same way. */
export type SentColumn = Omit<MappingColumn, 'repeat'> & { repeat?: boolean }

export type KindField = 'year' | 'account_num' | 'account_name'

export type PrepareInput = {
  rows: readonly (readonly Cell[])[]
  columns: readonly MappingColumn[]
  clearing: Clearing
  direction: readonly DirectionRow[]
  checkbox: boolean
}
export type PrepareResult =
  { ok: true; columns: SentColumn[]; extraCells: ExtraCells | null } | { ok: false; toast: Toast | null; markCheckbox?: boolean }

export interface KindRules {
  /** Option list under a balance style (any other text than the first two styles gives the third list). */
  options(selectType: string): FieldOption[]
  /** Balance-shaped pages: the direction table and tick box exist. */
  hasDirectionTable: boolean
  /** Kind fields shown. */
  fields: ReadonlyArray<KindField>
  /** Footer margin of the grid in pixels and row height. */
  gridFooterMargin: number
  rowHeight: number
  /** No saved mapping: header detection then skip counts; sets titles/labels in `columns` and fields of
   *  `clearing` (year, before_num, after_num) in place; returns the toasts to show, in order. */
  detect(rows: readonly (readonly Cell[])[], columns: MappingColumn[], clearing: Clearing, options: FieldOption[]): Toast[]
  /** After the titles were restored from a saved entry: the kind's options and direction table, in place. */
  restore(entry: SavedMapping, clearing: Clearing, direction: DirectionRow[]): { checkbox?: boolean }
  /** What save_config sends as `borrowing` and `checkbox`. */
  saved(direction: readonly DirectionRow[], checkbox: boolean): { borrowing: DirectionRow[]; checkbox: boolean }
  /** The kind's steps before the cleaning call, on copies: never mutates rows or columns. `ask` shows a
   *  confirmation box and resolves true for its confirm button. */
  prepare(input: PrepareInput, ask: (q: Question) => Promise<boolean>): Promise<PrepareResult>
}

/** The direction table as a page first shows it. */
export function defaultDirection(): DirectionRow[] {
  return ['借', '贷', '贷', '贷', '借', '贷', '借', '贷', '借'].map((borrowing, i) => ({ first_num: String(i + 1), borrowing }))
}

const RULES: Record<DataKind, KindRules> = {
  科目余额表: balanceRules,
  序时账: journalRules,
  辅助科目余额表: auxiliaryBalanceRules,
  辅助明细账: auxiliaryDetailRules,
}

export function kindRules(kind: DataKind): KindRules {
  return RULES[kind]
}
