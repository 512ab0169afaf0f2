// The rows of a sheet as the JSON text a cleaning command takes as `data`. A sheet may hold
// half a million rows: the text is written by the web view's own JSON writer, never through
// per-cell code, and the page's rows are neither copied whole nor changed.
import type { Cell, ExtraCells } from './rules'

export type Rows = readonly (readonly Cell[])[]

// Rows extended by a kind's cells are written a block at a time: only one block of extended
// copies exists at once, and each block is still one call of the native writer.
const BLOCK = 8192

/** `rows` as a JSON array of arrays, each row followed by the cells `extraCells` gives it. */
export function rowsJson(rows: Rows, extraCells: ExtraCells | null): string {
  if (!extraCells) return JSON.stringify(rows)
  const blocks: string[] = []
  for (let start = 0; start < rows.length; start += BLOCK) {
    const end = Math.min(rows.length, start + BLOCK)
    const block = new Array<Cell[]>(end - start)
    for (let i = start; i < end; i++) block[i - start] = rows[i].concat(extraCells(rows[i], i))
    // Without its brackets, so the blocks join into one array.
    blocks.push(JSON.stringify(block).slice(1, -1))
  }
  return `[${blocks.join(',')}]`
}
