// What the pages and the window host say to each other: every command with its arguments
// and answer, every back-end event with its payload, and the records they carry. `invoke`
// and `listen` of `@/host` are typed by these maps, so a page cannot send a command a
// shape the back end would refuse.
import type { FileFilter, JsonText } from './bridge'

// ---- Records

/** One cell of a source sheet: empty, a flag, a number or a text (dates and error cells as texts). */
export type Cell = null | boolean | number | string

/** The cells of one source sheet as rows of equal length, first row first. */
export type SheetRows = Cell[][]

/** Rows as a page sends them back; the page's own rows are never changed by sending. */
export type SheetRowsArg = ReadonlyArray<ReadonlyArray<Cell>>

/** One workbook of the listed folder. */
export interface ExcelData {
  file_path: string
  /** Name of the workbook's first sheet. */
  sheet_name: string
  /** The kind the user chose for it; always "" when listed. */
  sheet_type: string
}

/** The cleaning options of one sheet. */
export interface ClearingBalance {
  year: number | null
  account_num: string
  account_name: string
  /** Rows to drop at the top; may be negative. */
  before_num: number | null
  /** Rows to drop at the bottom. */
  after_num: number | null
  /** Target column searched for the keywords, "" for none. */
  column_name: string
  /** Keywords separated by "#". */
  keywords: string
}

/** One source column of a mapping. The back end reads `dataKey`, `title` and `label`. */
export interface ColumnsObject {
  background: string
  /** Position of the source column in the rows sent. */
  dataKey: number
  /** The chosen target field, or "不适用". */
  title: string
  /** Badge of the chosen field: "必选", "有则选", "其他", or "" while none is chosen. */
  label: string
  width: number
  /** Grid-only fields; the back end ignores them. */
  padding?: number
  repeat?: boolean
}

/** Debit or credit default for one first digit of an account code, in digit order. */
export interface Borrowing {
  /** "借" or "贷". */
  borrowing: string
  /** The digit "1".."9"; implied by the position, not read by the back end. */
  first_num?: string
}

/** A saved column mapping of one workbook and kind, as the back end stored it: the cleaning
 * options with the chosen titles and badges and the direction table. */
export interface SavedMapping extends ClearingBalance {
  columns_name: Array<{ title: string; label: string }>
  /** "借" / "贷" per first digit, position 0 for digit 1. */
  borrow_direction: string[]
  checkbox: boolean
}

/** Status answered with the listed rows. */
export const LISTED = 200

/** [status, rows, message]: 200 with the workbooks found, 201 with none and the listing's error text. */
export type GetFileInfoAnswer = [code: number, rows: ExcelData[], message: string]

/** [200, the saved mapping] or [201, null]. The stored value comes back as it was stored, unchecked. */
export type GetConfigAnswer = [code: number, mapping: SavedMapping | null]

// ---- Commands

type NoArgs = Record<string, never>

interface CleaningArgs {
  data: SheetRowsArg | JsonText
  columns: readonly ColumnsObject[]
  clearing: ClearingBalance
  selectType: string
}

interface KeyedCleaningArgs extends CleaningArgs {
  /** The source workbook; its cleaned table is kept under this path. */
  filePath: string
}

/** The back end's commands: arguments and answer of each. */
export interface BackendCommands {
  open_file: { args: NoArgs; answer: null }
  clear_data: { args: NoArgs; answer: null }
  read_excel_file: { args: { path: string; sheet: string; sheetType: string }; answer: null }
  cleaning_balance: { args: CleaningArgs; answer: null }
  cleaning_chronological: { args: KeyedCleaningArgs; answer: null }
  cleaning_auxiliary: { args: KeyedCleaningArgs; answer: null }
  cleaning_subsidiary: { args: KeyedCleaningArgs; answer: null }
  /** 200 a newer version is out; 201 none (or unreachable); 500 an unreadable answer. */
  request_version: { args: NoArgs; answer: number }
  get_file_info: { args: { folderPath: string }; answer: GetFileInfoAnswer }
  get_config: { args: { filePath: string; sheetType: string }; answer: GetConfigAnswer }
  save_config: {
    args: {
      fileName: string
      /** The data kind. */
      sheetName: string
      columns: readonly ColumnsObject[]
      clearing: ClearingBalance
      borrowing: readonly Borrowing[]
      checkbox: boolean
    }
    answer: null
  }
  clear_readed_excel_file: { args: { path: string; old: string }; answer: null }
  /** Answers when the run has ended; progress and outcome come as events. */
  save_excel_file: { args: { selectType: string; filePath: string }; answer: null }
}

/** Functions the window host serves itself; the pages reach them through the bridge's wrappers. */
export interface HostFunctions {
  'host:open_folder_dialog': { args: NoArgs; answer: string[] | null }
  'host:save_dialog': { args: { filters: FileFilter[]; defaultPath?: string }; answer: string | null }
  'host:close_window': { args: NoArgs; answer: null }
  'host:shell_open': { args: { target: string }; answer: null }
}

export type Commands = BackendCommands & HostFunctions
export type CommandName = keyof Commands
export type CommandArgs<C extends CommandName> = Commands[C]['args']
export type CommandAnswer<C extends CommandName> = Commands[C]['answer']
/** A command without arguments may be invoked without an arguments object. */
export type InvokeArgs<C extends CommandName> = CommandArgs<C> extends NoArgs ? [args?: CommandArgs<C>] : [args: CommandArgs<C>]

export type CleaningCommand = 'cleaning_balance' | 'cleaning_chronological' | 'cleaning_auxiliary' | 'cleaning_subsidiary'

// ---- Events

/** The back end's events and their payloads (each one JSON value). */
export interface BackendEvents {
  /** The rows read for a mapping page of the kind. */
  balance_data: SheetRows
  voucher_data: SheetRows
  auxiliary_data: SheetRows
  subsidiary_data: SheetRows
  read_excel_error: string
  /** A cleaning's error text. */
  balance_error: string
  chronological_error: string
  auxiliary_error: string
  subsidiary_error: string
  /** A cleaning ended and its table is stored; the payload is "". */
  cleaned_balance: string
  cleaned_chronological: string
  cleaned_auxiliary: string
  cleaned_subsidiary: string
  /** The output run: what it is doing now, its failure, and its two endings. */
  write_progress: string
  write_error: string
  change_finish: string
  warring_finish: string
}

export type EventName = keyof BackendEvents
export type EventPayload<E extends EventName> = BackendEvents[E]

export type DataEvent = 'balance_data' | 'voucher_data' | 'auxiliary_data' | 'subsidiary_data'
export type CleanedEvent = 'cleaned_balance' | 'cleaned_chronological' | 'cleaned_auxiliary' | 'cleaned_subsidiary'
export type CleaningErrorEvent = 'balance_error' | 'chronological_error' | 'auxiliary_error' | 'subsidiary_error'
