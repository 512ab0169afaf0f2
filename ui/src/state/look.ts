// Sizes and colours that the pages share beyond the style sheet (component properties).

/** Grid rows, in pixels. */
export const GRID_ROW_HEIGHT = 24

/** Rows that a cleaning will drop. */
export const DROPPED_ROW_COLOR = '#c0c4cc'

/** Behind the text of every loading overlay. */
export const OVERLAY_BACKGROUND = 'rgba(0, 0, 0, 0.7)'
