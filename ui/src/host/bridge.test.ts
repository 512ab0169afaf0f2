import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  EVENT_PAYLOAD_URL,
  JsonText,
  MESSAGE_PART_CHARS,
  closeWindow,
  invoke,
  listen,
  openFolderDialog,
  resetBridgeForTests,
  saveDialog,
  shellOpen,
} from './bridge'

interface Sent {
  id: number
  cmd: string
  args: Record<string, unknown>
}

let sent: Sent[]

function host() {
  const api = window.__varnetta
  if (!api) throw new Error('bridge not installed')
  return api
}

// Resolves every promise callback queued so far (answers, fetched payloads).
const settle = () => new Promise((r) => setTimeout(r, 0))

beforeEach(() => {
  resetBridgeForTests()
  sent = []
  window.webkit = {
    messageHandlers: { varnetta: { postMessage: (text: string) => sent.push(JSON.parse(text)) } },
  }
})

afterEach(() => {
  delete window.webkit
  vi.unstubAllGlobals()
})

describe('invoke', () => {
  it('posts the command as JSON text and resolves with the answer of its own id', async () => {
    const first = invoke<number>('request_version')
    const second = invoke<[number, unknown[], string]>('get_file_info', { folderPath: 'D:\\账' })
    expect(sent).toEqual([
      { id: 1, cmd: 'request_version', args: {} },
      { id: 2, cmd: 'get_file_info', args: { folderPath: 'D:\\账' } },
    ])
    // Answers come back in any order.
    host().answer(2, true, [200, [], ''])
    host().answer(1, true, 200)
    await expect(second).resolves.toEqual([200, [], ''])
    await expect(first).resolves.toBe(200)
  })

  it('splices arguments given as JSON text into the message as they are', () => {
    void invoke('cleaning_balance', { data: new JsonText('[["1001",1.5]]'), selectType: '余额分借贷两列', skip: undefined })
    expect(sent).toEqual([{ id: 1, cmd: 'cleaning_balance', args: { data: [['1001', 1.5]], selectType: '余额分借贷两列' } }])
  })

  it('rejects with an Error carrying the host text', async () => {
    const call = invoke('save_config', {})
    host().answer(1, false, 'missing field `columns`')
    await expect(call).rejects.toThrow(new Error('missing field `columns`'))
  })

  it('ignores answers to unknown or already answered ids', async () => {
    const call = invoke('clear_data')
    host().answer(7, true, 'stray')
    host().answer(1, true, null)
    host().answer(1, false, 'late duplicate')
    await expect(call).resolves.toBeNull()
  })

  it('rejects at once outside the program window', async () => {
    delete window.webkit
    await expect(invoke('clear_data')).rejects.toBeInstanceOf(Error)
  })
})

describe('long messages', () => {
  let posted: { handler: 'part' | 'whole'; text: string }[]
  const install = (withParts = true) => {
    posted = []
    const handler = (name: 'part' | 'whole') => ({ postMessage: (text: string) => posted.push({ handler: name, text }) })
    window.webkit = { messageHandlers: { varnetta: handler('whole'), ...(withParts && { varnettaPart: handler('part') }) } }
  }
  // What the host hands on: the leading parts joined in front of the completing message.
  const joined = () => posted.map((p) => p.text).join('')
  // A cleaning message of exactly `length` characters, its rows written as JSON text.
  const invokeOfLength = (length: number, fill = 'a') => {
    const overhead = '{"id":1,"cmd":"cleaning_chronological","args":{"data":[[""]]}}'.length
    const data = `[[${JSON.stringify(fill.repeat((length - overhead) / fill.length))}]]`
    void invoke('cleaning_chronological', { data: new JsonText(data) })
    return JSON.stringify({ id: 1, cmd: 'cleaning_chronological', args: { data: JSON.parse(data) } })
  }

  it.each([
    { length: 1000, parts: [] },
    { length: MESSAGE_PART_CHARS, parts: [] },
    { length: MESSAGE_PART_CHARS + 1, parts: [MESSAGE_PART_CHARS] },
    { length: 2 * MESSAGE_PART_CHARS + 7, parts: [MESSAGE_PART_CHARS, MESSAGE_PART_CHARS] },
  ])('sends $length characters as leading parts of $parts and a last message with the rest', ({ length, parts }) => {
    install()
    const expected = invokeOfLength(length)
    expect(expected).toHaveLength(length)
    expect(posted.map((p) => p.handler)).toEqual([...parts.map(() => 'part'), 'whole'])
    expect(posted.slice(0, -1).map((p) => p.text.length)).toEqual(parts)
    expect(joined()).toBe(expected)
  })

  it('keeps a surrogate pair in one part, so every part converts to UTF-8 as it is', () => {
    install()
    // "凭证" then "𠀀" (two code units): the boundary falls inside a pair at every second part.
    const expected = invokeOfLength(3 * MESSAGE_PART_CHARS + 4, '凭证𠀀')
    const parts = posted.map((p) => p.text)
    for (const part of parts) expect(new TextDecoder().decode(new TextEncoder().encode(part))).toBe(part)
    expect(parts.slice(0, -1).some((p) => p.length === MESSAGE_PART_CHARS - 1)).toBe(true)
    expect(joined()).toBe(expected)
    expect(JSON.parse(joined())).toEqual(JSON.parse(expected))
  })

  it('sends a long message whole to a window without the part handler', () => {
    install(false)
    const expected = invokeOfLength(MESSAGE_PART_CHARS + 10)
    expect(posted).toEqual([{ handler: 'whole', text: expected }])
  })

  it('sends the next message whole after a long one', async () => {
    install()
    invokeOfLength(MESSAGE_PART_CHARS + 1)
    const call = invoke('clear_data')
    expect(posted.at(-1)).toEqual({ handler: 'whole', text: '{"id":2,"cmd":"clear_data","args":{}}' })
    host().answer(2, true, null)
    await expect(call).resolves.toBeNull()
  })
})

describe('host functions', () => {
  it.each([
    ['folder dialog', () => openFolderDialog(), 'host:open_folder_dialog', {}],
    [
      'save dialog',
      () => saveDialog({ filters: [{ name: 'Excel 工作簿', extensions: ['xlsx'] }] }),
      'host:save_dialog',
      { filters: [{ name: 'Excel 工作簿', extensions: ['xlsx'] }] },
    ],
    [
      'save dialog with a default path',
      () => saveDialog({ filters: [], defaultPath: '/tmp/out.xlsx' }),
      'host:save_dialog',
      { filters: [], defaultPath: '/tmp/out.xlsx' },
    ],
    ['close', () => closeWindow(), 'host:close_window', {}],
    ['shell open', () => shellOpen('https://example.org/'), 'host:shell_open', { target: 'https://example.org/' }],
  ])('%s sends its host command', async (_label, call, cmd, args) => {
    const result = call()
    expect(sent).toEqual([{ id: 1, cmd, args }])
    host().answer(1, true, null)
    await expect(result).resolves.toBeFalsy()
  })

  it('passes a refused shell open on as a rejection', async () => {
    const result = shellOpen('file:///etc/passwd')
    host().answer(1, false, 'target not allowed')
    await expect(result).rejects.toThrow('target not allowed')
  })
})

describe('events', () => {
  it('delivers inline payloads to every listener of the name, and only to those', () => {
    const a: unknown[] = []
    const b: unknown[] = []
    const other: unknown[] = []
    listen('balance_data', (p) => a.push(p))
    listen('balance_data', (p) => b.push(p))
    listen('voucher_data', (p) => other.push(p))
    host().event('balance_data', 1, [['科目编码', null, 1.5, true]])
    host().event('cleaned_balance', 2, '')
    expect(a).toEqual([[['科目编码', null, 1.5, true]]])
    expect(b).toEqual(a)
    expect(other).toEqual([])
  })

  it('keeps falsy inline payloads (empty text, null, 0) instead of fetching them', () => {
    const fetchSpy = vi.fn()
    vi.stubGlobal('fetch', fetchSpy)
    const got: unknown[] = []
    listen('x', (p) => got.push(p))
    host().event('x', 1, '')
    host().event('x', 2, null)
    host().event('x', 3, 0)
    expect(got).toEqual(['', null, 0])
    expect(fetchSpy).not.toHaveBeenCalled()
  })

  it('ignores a repeated sequence number', () => {
    const got: unknown[] = []
    listen('e', (p) => got.push(p))
    host().event('e', 1, 'first')
    host().event('e', 1, 'again')
    expect(got).toEqual(['first'])
  })

  it('stops delivering after unlisten, also for a listener removed by an earlier one', () => {
    const got: string[] = []
    let offSecond = () => {}
    const offFirst = listen('e', () => {
      got.push('first')
      offSecond()
    })
    offSecond = listen('e', () => got.push('second'))
    host().event('e', 1, '')
    offFirst()
    offFirst()
    host().event('e', 2, '')
    expect(got).toEqual(['first'])
  })

  it('still reaches the other listeners when one throws', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const got: unknown[] = []
    listen('e', () => {
      throw new Error('page fault')
    })
    listen('e', (p) => got.push(p))
    host().event('e', 1, 'x')
    expect(got).toEqual(['x'])
  })
})

describe('an answer among events', () => {
  it('tells onAnswer the last event number before it, before anything the host sends after it', async () => {
    const log: string[] = []
    listen('voucher_data', (p, seq) => log.push(`event ${seq} ${p}`))
    const read = invoke('read_excel_file', {}, { onAnswer: (last) => log.push(`answer after ${last}`) })
    read.then(() => log.push('settled'))
    // One task: a row event of an earlier read, the answer, then the read's own rows.
    host().event('voucher_data', 1, 'earlier')
    host().answer(1, true, null)
    host().event('voucher_data', 2, 'own')
    await read
    expect(log).toEqual(['event 1 earlier', 'answer after 1', 'event 2 own', 'settled'])
  })

  it('numbers an event received before the answer at or below the mark, though its payload comes after', async () => {
    let release = () => {}
    const held = new Promise<void>((r) => (release = r))
    vi.stubGlobal('fetch', async () => {
      await held
      return new Response('"earlier, large"')
    })
    const got: [unknown, number][] = []
    listen('voucher_data', (p, seq) => got.push([p, seq]))
    let mark = -1
    void invoke('read_excel_file', {}, { onAnswer: (last) => (mark = last) })
    host().event('voucher_data', 1)
    host().answer(1, true, null)
    host().event('voucher_data', 2, 'own')
    release()
    await vi.waitFor(() => expect(got).toHaveLength(2))
    expect(mark).toBe(1)
    expect(got.filter(([, seq]) => seq > mark)).toEqual([['own', 2]])
  })

  it('does not call onAnswer for a refusal', async () => {
    const onAnswer = vi.fn()
    const call = invoke('read_excel_file', {}, { onAnswer })
    host().answer(1, false, 'bad arguments')
    await expect(call).rejects.toThrow('bad arguments')
    expect(onAnswer).not.toHaveBeenCalled()
  })
})

// The two ways a held payload reaches the page: the host's answer to a message (the
// window's way) and the scheme fetch (where the window has no answering handler).
// `serve` rejects where the host holds no such payload.
type Serve = (seq: number) => Promise<string>
const transports = [
  {
    name: 'answering handler',
    install(serve: Serve): () => number[] {
      // Answers each payload in two parts, [text, last], as the host does with large ones.
      const rest = new Map<number, string>()
      const taker = vi.fn(async (value: unknown) => {
        const seq = value as number
        const left = rest.get(seq)
        if (left !== undefined) {
          rest.delete(seq)
          return [left, true]
        }
        const text = await serve(seq)
        const half = Math.floor(text.length / 2)
        rest.set(seq, text.slice(half))
        return [text.slice(0, half), false]
      })
      window.webkit!.messageHandlers!.varnettaEvent = { postMessage: taker }
      vi.stubGlobal(
        'fetch',
        vi.fn(() => Promise.reject(new Error('fetch used beside the handler'))),
      )
      // Asking again for the rest of one payload is one take.
      return () => [...new Set(taker.mock.calls.map((c) => c[0] as number))]
    },
  },
  {
    name: 'scheme fetch',
    install(serve: Serve): () => number[] {
      const seqOf = (url: string) => (url.startsWith(EVENT_PAYLOAD_URL) ? Number(url.slice(EVENT_PAYLOAD_URL.length)) : NaN)
      const fetchSpy = vi.fn((url: string) =>
        serve(seqOf(url)).then(
          (text) => new Response(text, { headers: { 'content-type': 'application/json' } }),
          () => new Response('no such event payload', { status: 404 }),
        ),
      )
      vi.stubGlobal('fetch', fetchSpy)
      return () => fetchSpy.mock.calls.map((c) => seqOf(c[0]))
    },
  },
]

describe.each(transports)('held payloads through the $name', ({ install }) => {
  it('takes a large payload once and holds later inline events back until it has arrived', async () => {
    let release!: (text: string) => void
    const asked = install(() => new Promise<string>((resolve) => (release = resolve)))
    const order: string[] = []
    listen('voucher_data', (p) => order.push(`data:${JSON.stringify(p)}`))
    listen('read_excel_error', (p) => order.push(`error:${p}`))

    host().event('voucher_data', 1)
    host().event('read_excel_error', 2, 'late')
    expect(asked()).toEqual([1])
    await settle()
    expect(order).toEqual([])

    release('[["凭证号"],[1]]')
    await settle()
    expect(order).toEqual(['data:[["凭证号"],[1]]', 'error:late'])
    expect(asked()).toEqual([1])
  })

  it('puts events that arrive out of order back into sequence', async () => {
    const texts: Record<number, string> = { 1: '"one"', 3: '"three"' }
    install(async (seq) => texts[seq])
    const order: unknown[] = []
    listen('e', (p) => order.push(p))
    host().event('e', 2, 'two')
    host().event('e', 3)
    host().event('e', 1)
    host().event('e', 4, 'four')
    await settle()
    expect(order).toEqual(['one', 'two', 'three', 'four'])
  })

  it('skips an event whose payload is not held or not JSON and goes on with the next', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    install((seq) => (seq === 1 ? Promise.reject(new Error('no such event payload')) : Promise.resolve('{not json')))
    const got: unknown[] = []
    listen('e', (p) => got.push(p))
    host().event('e', 1)
    host().event('e', 2)
    host().event('e', 3, 'after')
    await settle()
    expect(got).toEqual(['after'])
  })
})

describe('links opening a new window', () => {
  function click(href: string, target = '_blank'): MouseEvent {
    const a = document.createElement('a')
    a.href = href
    a.target = target
    const inner = document.createElement('span')
    a.appendChild(inner)
    document.body.appendChild(a)
    const ev = new MouseEvent('click', { bubbles: true, cancelable: true })
    inner.dispatchEvent(ev)
    a.remove()
    return ev
  }

  it.each([
    ['https://example.org/videos', true],
    ['http://example.org/a?b=1', true],
    ['mailto:someone@example.org', true],
    ['tel:12345', true],
    ['file:///etc/passwd', false],
    ['javascript:alert(1)', false],
    ['https://', false],
    ['ftp://example.org', false],
  ])('%s goes to the host: %s', (href, allowed) => {
    const ev = click(href)
    expect(ev.defaultPrevented).toBe(true)
    expect(sent).toEqual(allowed ? [{ id: 1, cmd: 'host:shell_open', args: { target: href } }] : [])
  })

  it('leaves links without target _blank alone', () => {
    const ev = click('https://example.org/', '')
    expect(ev.defaultPrevented).toBe(false)
    expect(sent).toEqual([])
  })
})
