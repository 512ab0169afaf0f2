// A read-only view of the mapping page on screen for end-to-end tests and benchmarks: the
// grid virtualises its rows and columns, so the document does not show every title or row.
import type { Clearing } from './rules'

export interface MappingSeam {
  /** The columns' titles, in order. */
  titles(): string[]
  /** The cleaning options as they would be sent. */
  clearing(): Clearing
  /** Rows in the grid (the sheet's rows). */
  rowCount(): number
  /** True until the sheet's rows and saved mapping or detection are in. */
  loading(): boolean
  /** Scrolls the grid so that the row at this position is at its top. */
  scrollTo(row: number): void
}

declare global {
  interface Window {
    __varnettaMapping?: MappingSeam
  }
}

/** Shows `seam` as window.__varnettaMapping; the returned function takes it away again. */
export function installMappingSeam(seam: MappingSeam): () => void {
  window.__varnettaMapping = seam
  return () => {
    // A page shown after this one may already have put its own there.
    if (window.__varnettaMapping === seam) delete window.__varnettaMapping
  }
}
