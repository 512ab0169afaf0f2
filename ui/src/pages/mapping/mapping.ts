// What the four mapping pages share: the columns of a sheet, the header selects, the rows a
// cleaning drops, the checks before a cleaning and the arguments of the commands. What
// differs per kind lives in ./rules.
import { JsonText } from '@/host'
import type { DataKind } from '@/state/kinds'
import type { Cell, Clearing, DirectionRow, FieldOption, KindRules, MappingColumn, SavedMapping, SentColumn, Toast } from './rules'
import { rowsJson, type Rows } from './rowsJson'
import { trimmedClearing } from './fields'

export const NOT_USED = '不适用'
const COLUMN_WIDTH = 160
const COLUMN_BACKGROUND = '#efefef'

/** One column per cell of row 0, titled with that cell's text until a field is chosen. */
export function columnsFromRows(rows: Rows): MappingColumn[] {
  const first = rows[0] ?? []
  return first.map((cell, dataKey) => ({
    background: COLUMN_BACKGROUND,
    dataKey,
    title: cellText(cell),
    label: '',
    width: COLUMN_WIDTH,
    padding: 0,
    repeat: false,
  }))
}

function cellText(cell: Cell): string {
  return cell === null ? '' : String(cell)
}

/** The user chose `value` (the empty text when cleared) for the column at `index`: no other
 * column may keep the same field, so those fall back to the first option. */
export function changeHeader(columns: MappingColumn[], index: number, value: string, options: readonly FieldOption[]): void {
  const column = columns[index]
  column.title = value
  column.label = options.find((o) => o.value === value)?.label ?? ''
  column.repeat = false
  const first = options[0] ?? { value: NOT_USED, label: '其他' }
  columns.forEach((other, i) => {
    if (i === index || other.title !== value) return
    other.title = first.value
    other.label = first.label
    other.repeat = false
  })
}

/** Rows above `before_num` and the last `after_num` rows are not sent to the cleaning. */
export function isDropped(index: number, rowCount: number, clearing: Pick<Clearing, 'before_num' | 'after_num'>): boolean {
  return index < (clearing.before_num ?? 0) || index >= rowCount - (clearing.after_num ?? 0)
}

/** The header checks before a cleaning, in their order; the first that fails stops with its
 * toasts. Columns found wanting are marked `repeat` (shown red). An empty list means passed. */
export function checkColumns(columns: MappingColumn[], options: readonly FieldOption[]): Toast[] {
  const error = (text: string): Toast => ({ kind: 'error', text })
  if (columns.some((c) => c.title === '')) return [error('请将表格表头选择完整，不能为空')]

  const titles = new Set(columns.map((c) => c.title))
  const missing = options.filter((o) => o.label === '必选' && !titles.has(o.value)).map((o) => o.value)
  if (missing.length > 0) return [error(`表头必须包含：${missing.join('、')}`)]

  const seen = new Map<string, number>()
  for (const c of columns) seen.set(c.title, (seen.get(c.title) ?? 0) + 1)
  const doubled = columns.filter((c) => c.title !== NOT_USED && (seen.get(c.title) ?? 0) > 1)
  if (doubled.length > 0) {
    for (const c of doubled) c.repeat = true
    return [error('存在除‘不适用’之外的多个相同表头, 请重新选择')]
  }

  const values = new Set(options.map((o) => o.value))
  const foreign = columns.filter((c) => !values.has(c.title))
  for (const c of foreign) c.repeat = true
  return foreign.map(() => error('表头存在非选择内容！'))
}

/** Titles and badges of a saved mapping, position by position; columns it does not reach keep
 * theirs, and elements beyond the sheet's columns are ignored. */
export function restoreTitles(columns: MappingColumn[], entry: Pick<SavedMapping, 'columns_name'>): void {
  const saved = Array.isArray(entry.columns_name) ? entry.columns_name : []
  saved.slice(0, columns.length).forEach((element, i) => {
    // The settings file is written complete; an element edited by hand keeps what it lacks.
    if (typeof element?.title === 'string') columns[i].title = element.title
    if (typeof element?.label === 'string') columns[i].label = element.label
  })
}

/** The saved entry of a `get_config` answer: [200, entry] only. */
export function savedEntry(answer: unknown): SavedMapping | null {
  if (!Array.isArray(answer) || answer[0] !== 200) return null
  const entry = answer[1]
  return entry !== null && typeof entry === 'object' && !Array.isArray(entry) ? (entry as SavedMapping) : null
}

export function defaultClearing(): Clearing {
  return {
    year: 2022,
    account_num: '1000',
    account_name: '客商辅助',
    before_num: 0,
    after_num: 0,
    column_name: '',
    keywords: '',
  }
}

/** Column objects as the commands take them, without the page's reactive wrappers; a column
 * appended without `repeat` goes out without it. */
function plainColumns(columns: readonly SentColumn[]): SentColumn[] {
  return columns.map(({ background, dataKey, title, label, width, padding, repeat }) =>
    repeat === undefined
      ? { background, dataKey, title, label, width, padding }
      : { background, dataKey, title, label, width, padding, repeat },
  )
}

export interface PageSource {
  kind: DataKind
  filePath: string
  sheetType: string
  selectType: string
}

export function saveConfigArgs(
  source: PageSource,
  columns: readonly MappingColumn[],
  clearing: Clearing,
  direction: readonly DirectionRow[],
  checkbox: boolean,
  rules: Pick<KindRules, 'saved'>,
) {
  const { borrowing, checkbox: savedCheckbox } = rules.saved(direction, checkbox)
  return {
    fileName: source.filePath,
    sheetName: source.sheetType,
    columns: plainColumns(columns),
    clearing: trimmedClearing(clearing),
    borrowing: borrowing.map(({ first_num, borrowing }) => ({ first_num, borrowing })),
    checkbox: savedCheckbox,
  }
}

// The balance store holds a single table, so its cleaning is not told which file it came from.
const SINGLE_SLOT_KINDS: ReadonlySet<DataKind> = new Set<DataKind>(['科目余额表'])

export function cleaningArgs(
  source: PageSource,
  rows: Rows,
  extraCells: ((row: readonly Cell[], index: number) => Cell[]) | null,
  columns: readonly SentColumn[],
  clearing: Clearing,
) {
  const args: {
    data: JsonText
    columns: SentColumn[]
    clearing: Clearing
    selectType: string
    filePath?: string
  } = {
    data: new JsonText(rowsJson(rows, extraCells)),
    columns: plainColumns(columns),
    clearing: trimmedClearing(clearing),
    selectType: source.selectType,
  }
  if (!SINGLE_SLOT_KINDS.has(source.kind)) args.filePath = source.filePath
  return args
}
