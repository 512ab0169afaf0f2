// A data event of 500,000 rows × 12 columns: delivered through the bridge (fetched by
// sequence number, parsed, handed to the listener in order) against a bare JSON.parse of
// the same text. The difference is what the bridge adds on the page side.
import { bench, describe } from 'vitest'
import { listen, resetBridgeForTests } from '../src/host/bridge'

const ROWS = 500_000
const COLUMNS = 12

function sheetText(): string {
  const rows: unknown[][] = []
  for (let r = 0; r < ROWS; r++) {
    const row: unknown[] = []
    for (let c = 0; c < COLUMNS; c++) {
      if (c === 0) row.push(`${1001 + (r % 9000)}`)
      else if (c === 1) row.push('银行存款-工商银行')
      else if (c % 3 === 0) row.push(null)
      else row.push(r * 0.37 + c)
    }
    rows.push(row)
  }
  return JSON.stringify(rows)
}

const text = sheetText()
console.log(`payload: ${(text.length / 1048576).toFixed(1)} MiB of JSON text`)

globalThis.fetch = (async () => new Response(text, { headers: { 'content-type': 'application/json' } })) as typeof fetch

let seq = 0
function viaBridge(): Promise<void> {
  return new Promise((resolve) => {
    const off = listen<unknown[][]>('balance_data', (rows) => {
      if (rows.length !== ROWS) throw new Error('rows lost')
      off()
      resolve()
    })
    window.__varnetta!.event('balance_data', ++seq)
  })
}

describe('500,000-row data event', () => {
  bench(
    'bare JSON.parse',
    () => {
      if ((JSON.parse(text) as unknown[]).length !== ROWS) throw new Error('rows lost')
    },
    { iterations: 5, warmupIterations: 1 },
  )
  bench('through the bridge (fetched payload)', viaBridge, {
    iterations: 5,
    warmupIterations: 1,
    setup: () => {
      resetBridgeForTests()
      seq = 0
    },
  })
})
