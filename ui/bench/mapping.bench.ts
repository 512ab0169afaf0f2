// The journal mapping page on a 500,000-row × 12-column sheet, page side only:
// - from the data event's text to the grid's rows and columns with the detection run, against
//   the bare JSON.parse of the same text (the floor: the bridge parses every payload);
// - the `data` text of "确定" (the kind's date, month and voucher-kind cells appended), against
//   the bare JSON.stringify of the rows (the floor), and the message the bridge posts with it.
import { bench, describe } from 'vitest'
import { markRaw } from 'vue'
import { JsonText } from '../src/host/bridge'
import { checkColumns, cleaningArgs, columnsFromRows, defaultClearing, type PageSource } from '../src/pages/mapping/mapping'
import { kindRules, type Cell, type ExtraCells, type MappingColumn } from '../src/pages/mapping/rules'
import { rowsJson } from '../src/pages/mapping/rowsJson'

const ROWS = 500_000
const HEADER = ['日期', '期间', '凭证字', '凭证号', '分录号', '摘要', '科目编码', '科目名称', '借方金额', '贷方金额', '币别', '制单人']

// Shaped like the reading benchmark's journal: dates as texts, codes, names, amounts, empty cells.
function sheet(): Cell[][] {
  const rows: Cell[][] = [HEADER]
  for (let r = 1; r < ROWS; r++) {
    const month = (r % 12) + 1
    const amount = Math.round(((r * 7919) % 1_000_000) * 1.37) / 100
    rows.push([
      `2023-${String(month).padStart(2, '0')}-${String((r % 28) + 1).padStart(2, '0')}`,
      month,
      '记',
      Math.floor(r / 7) + 1,
      (r % 7) + 1,
      `支付第${r % 997}号供应商货款及运杂费`,
      `1002.0${r % 9}`,
      '银行存款-工商银行',
      r % 2 ? amount : null,
      r % 2 ? null : amount,
      '人民币',
      r % 3 ? '张会计' : '李出纳',
    ])
  }
  return rows
}

const rows = sheet()
const eventText = JSON.stringify(rows)
console.log(`payload: ${ROWS} rows × ${HEADER.length} columns, ${(eventText.length / 1048576).toFixed(1)} MiB of JSON text`)

const rules = kindRules('序时账')
const options = rules.options('余额分借贷两列')
const source: PageSource = { kind: '序时账', filePath: '/bench/序时账.xlsx', sheetType: '序时账', selectType: '余额分借贷两列' }

function loaded(rowsIn: Cell[][]) {
  const grid = markRaw(rowsIn)
  const columns = columnsFromRows(grid)
  const clearing = defaultClearing()
  rules.detect(grid, columns, clearing, options)
  return { grid, columns, clearing }
}

const page = loaded(rows)
console.log(`detected: ${page.columns.map((c) => c.title).join(' ')}; before ${page.clearing.before_num}, after ${page.clearing.after_num}`)

let prepared: { columns: MappingColumn[]; extraCells: ExtraCells | null } | null = null
async function prepare() {
  if (prepared) return prepared
  if (checkColumns(page.columns, options).length > 0) throw new Error('the detected mapping does not pass the checks')
  const result = await rules.prepare(
    { rows: page.grid, columns: page.columns, clearing: page.clearing, direction: [], checkbox: false },
    async () => true,
  )
  if (!result.ok) throw new Error(`prepare stopped: ${result.toast?.text}`)
  prepared = { columns: result.columns as MappingColumn[], extraCells: result.extraCells }
  return prepared
}

describe('data event of 500,000 rows to the grid', () => {
  bench(
    'bare JSON.parse of the payload (floor)',
    () => {
      if ((JSON.parse(eventText) as unknown[]).length !== ROWS) throw new Error('rows lost')
    },
    { iterations: 5, warmupIterations: 1 },
  )
  bench(
    'JSON.parse, then columns, grid rows and header detection',
    () => {
      if (loaded(JSON.parse(eventText) as Cell[][]).grid.length !== ROWS) throw new Error('rows lost')
    },
    { iterations: 5, warmupIterations: 1 },
  )
})

describe('"确定" on 500,000 rows: the data text', () => {
  bench(
    'bare JSON.stringify of the rows (floor)',
    () => {
      if (JSON.stringify(rows).length < ROWS) throw new Error('short')
    },
    { iterations: 5, warmupIterations: 1 },
  )
  bench(
    'rowsJson with the journal’s appended cells',
    async () => {
      const { extraCells } = await prepare()
      if (rowsJson(rows, extraCells).length < ROWS) throw new Error('short')
    },
    { iterations: 5, warmupIterations: 1 },
  )
  bench(
    'checks, the kind’s steps, the arguments and the message text the bridge posts',
    async () => {
      prepared = null
      const { columns, extraCells } = await prepare()
      const args = cleaningArgs(source, rows, extraCells, columns, page.clearing)
      const message = `{"id":1,"cmd":"cleaning_chronological","args":{"data":${(args.data as JsonText).text},"columns":${JSON.stringify(args.columns)}}}`
      if (message.length < ROWS) throw new Error('short')
    },
    { iterations: 5, warmupIterations: 1 },
  )
})
