// Record types the mapping rules share with the host commands. They move to the typed host
// contract once it exists; until then they live here and nowhere else.

/** One cell of a sheet row: empty, a boolean, a number or a text (dates come as "%Y-%m-%d"). */
export type Cell = null | boolean | number | string

/** One saved column mapping, as `get_config` answers it. */
export interface SavedMapping {
  columns_name: { title: string; label: string }[]
  year: number | null
  account_num: string
  account_name: string
  before_num: number | null
  after_num: number | null
  column_name: string
  keywords: string
  borrow_direction: string[]
  checkbox: boolean
}
