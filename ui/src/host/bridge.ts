// The page side of the window host: commands go out as JSON messages, answers and
// events come back as calls on window.__varnetta. Every page talks to the host only
// through this module.

type Resolver = { resolve: (value: unknown) => void; reject: (error: Error) => void }

interface HostCallbacks {
  answer(id: number, ok: boolean, value: unknown): void
  event(name: string, seq: number, value?: unknown): void
}

interface MessageHandler {
  postMessage(text: string): void
}

// A handler the host answers: postMessage resolves with the host's reply.
interface ReplyingHandler {
  postMessage(value: unknown): Promise<unknown>
}

declare global {
  interface Window {
    __varnetta?: HostCallbacks
    webkit?: {
      messageHandlers?: { varnetta?: MessageHandler; varnettaPart?: MessageHandler; varnettaEvent?: ReplyingHandler }
    }
  }
}

/** Targets that the host hands to the system's default handler; nothing else leaves the window. */
export const SHELL_OPEN_PATTERN = /^((mailto:\w+)|(tel:\w+)|(https?:\/\/\w+)).+/

/** Messages longer than this many characters go to the host in parts of at most this
 * size: the leading parts through the part handler, the last one through the usual handler,
 * which completes the message. The web view hands a message over and converts it in one
 * piece: a 54 M-character one reaches the host in 1.3 s whole, in 0.8 s in parts. */
export const MESSAGE_PART_CHARS = 1 << 20

/** Where the host keeps a payload too large to be inlined into the event call. */
export const EVENT_PAYLOAD_URL = 'varnetta://app/__event/'

export interface FileFilter {
  name: string
  extensions: string[]
}

export interface SaveDialogOptions {
  filters: FileFilter[]
  defaultPath?: string
}

/** An argument value already written as JSON text. It goes into the message as it is, so a
 * large value (a sheet's rows) is written once, straight to text, instead of being built as
 * objects and serialised again. */
export class JsonText {
  constructor(readonly text: string) {}
}

/** Receives an event's payload and its number (events are numbered in the order the host sent them). */
type Handler = (payload: unknown, seq: number) => void

export interface InvokeOptions {
  /** Called as the command's successful answer arrives, before the promise settles (a
   * then-callback runs only after whatever the host delivers in the same task), with the
   * number of the last event received before the answer: events numbered above it were
   * sent after the answer. */
  onAnswer?: (lastEventSeq: number) => void
}

type Waiting = Resolver & Pick<InvokeOptions, 'onAnswer'>

interface QueuedEvent {
  name: string
  state: 'waiting' | 'ready' | 'failed'
  payload?: unknown
}

let nextId = 1
const pending = new Map<number, Waiting>()
const listeners = new Map<string, Set<Handler>>()
// Events are numbered from 1 per page load; one that arrives early (a small inline
// payload overtaking a large fetched one) waits here until its turn.
let nextSeq = 1
// The highest number received so far, whether its event is delivered yet or not.
let lastSeq = 0
const queued = new Map<number, QueuedEvent>()

function toError(value: unknown): Error {
  if (value instanceof Error) return value
  return new Error(typeof value === 'string' ? value : JSON.stringify(value))
}

function messageText(id: number, cmd: string, args: Record<string, unknown>): string {
  const values = Object.values(args)
  if (!values.some((v) => v instanceof JsonText)) return JSON.stringify({ id, cmd, args })
  const parts: string[] = []
  for (const [key, value] of Object.entries(args)) {
    if (value === undefined) continue
    parts.push(`${JSON.stringify(key)}:${value instanceof JsonText ? value.text : JSON.stringify(value)}`)
  }
  return `{"id":${id},"cmd":${JSON.stringify(cmd)},"args":{${parts.join(',')}}}`
}

const isLowSurrogate = (code: number) => (code & 0xfc00) === 0xdc00

function postMessage(handler: MessageHandler, partHandler: MessageHandler | undefined, text: string): void {
  let at = 0
  if (partHandler) {
    while (text.length - at > MESSAGE_PART_CHARS) {
      let end = at + MESSAGE_PART_CHARS
      // Each part becomes UTF-8 on its own: half of a surrogate pair would arrive as U+FFFD.
      if (isLowSurrogate(text.charCodeAt(end))) end--
      partHandler.postMessage(text.slice(at, end))
      at = end
    }
  }
  handler.postMessage(at === 0 ? text : text.slice(at))
}

export function invoke<T>(cmd: string, args: Record<string, unknown> = {}, options: InvokeOptions = {}): Promise<T> {
  const handlers = window.webkit?.messageHandlers
  const handler = handlers?.varnetta
  if (!handler) return Promise.reject(new Error('程序窗口不可用'))
  const id = nextId++
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (value: unknown) => void, reject, onAnswer: options.onAnswer })
    try {
      postMessage(handler, handlers.varnettaPart, messageText(id, cmd, args))
    } catch (error) {
      pending.delete(id)
      reject(toError(error))
    }
  })
}

export function listen<T>(event: string, handler: (payload: T, seq: number) => void): () => void {
  const h = handler as Handler
  let set = listeners.get(event)
  if (!set) {
    set = new Set()
    listeners.set(event, set)
  }
  set.add(h)
  return () => {
    const current = listeners.get(event)
    if (!current) return
    current.delete(h)
    if (current.size === 0) listeners.delete(event)
  }
}

export function openFolderDialog(): Promise<string[] | null> {
  return invoke<string[] | null>('host:open_folder_dialog', {})
}

export function saveDialog(opts: SaveDialogOptions): Promise<string | null> {
  const args: Record<string, unknown> = { filters: opts.filters }
  if (opts.defaultPath !== undefined) args.defaultPath = opts.defaultPath
  return invoke<string | null>('host:save_dialog', args)
}

export async function closeWindow(): Promise<void> {
  await invoke<unknown>('host:close_window', {})
}

export async function shellOpen(target: string): Promise<void> {
  await invoke<unknown>('host:shell_open', { target })
}

function answer(id: number, ok: boolean, value: unknown): void {
  const waiting = pending.get(id)
  if (!waiting) return
  pending.delete(id)
  if (!ok) return waiting.reject(toError(value))
  try {
    waiting.onAnswer?.(lastSeq)
  } catch (error) {
    console.error(`answer ${id}:`, error)
  }
  waiting.resolve(value)
}

function deliver(name: string, seq: number, payload: unknown): void {
  const set = listeners.get(name)
  if (!set) return
  for (const handler of [...set]) {
    // A handler may unlisten another one of the same event; that one must not run.
    if (!set.has(handler)) continue
    try {
      handler(payload, seq)
    } catch (error) {
      console.error(`event ${name}:`, error)
    }
  }
}

function flush(): void {
  for (;;) {
    const head = queued.get(nextSeq)
    if (!head || head.state === 'waiting') return
    const seq = nextSeq++
    queued.delete(seq)
    if (head.state === 'ready') deliver(head.name, seq, head.payload)
  }
}

// The host answers messages with the payload text, part by part ([text, last]); the
// scheme fetch is read in small chunks and several times slower, so it only serves
// where the window has no answering handler.
async function payloadText(seq: number): Promise<string> {
  const taker = window.webkit?.messageHandlers?.varnettaEvent
  if (taker) {
    let text = ''
    for (;;) {
      const part = await taker.postMessage(seq)
      if (!Array.isArray(part) || typeof part[0] !== 'string') throw new Error('the host answered without a payload text')
      text += part[0]
      if (part[1] === true) return text
    }
  }
  const response = await fetch(EVENT_PAYLOAD_URL + seq)
  if (!response.ok) throw new Error(`HTTP ${response.status}`)
  return response.text()
}

async function fetchPayload(seq: number, entry: QueuedEvent): Promise<void> {
  try {
    entry.payload = JSON.parse(await payloadText(seq))
    entry.state = 'ready'
  } catch (error) {
    // The host hands a payload out once; a lost one cannot be asked for again, and it
    // must not hold back every later event.
    console.error(`event ${entry.name} #${seq}: payload not received:`, error)
    entry.state = 'failed'
  }
  flush()
}

function event(name: string, seq: number, value?: unknown): void {
  if (!Number.isInteger(seq) || seq < nextSeq || queued.has(seq)) return
  lastSeq = Math.max(lastSeq, seq)
  const entry: QueuedEvent = { name, state: value === undefined ? 'waiting' : 'ready', payload: value }
  queued.set(seq, entry)
  if (entry.state === 'waiting') void fetchPayload(seq, entry)
  else flush()
}

function linkClick(ev: MouseEvent): void {
  if (!(ev.target instanceof Element)) return
  const link = ev.target.closest('a')
  if (!link || link.target.toLowerCase() !== '_blank') return
  // A new window never opens inside the program; allowed addresses go to the system.
  ev.preventDefault()
  const href = link.href
  if (SHELL_OPEN_PATTERN.test(href)) {
    shellOpen(href).catch((error) => console.error('shell open:', error))
  }
}

function install(): void {
  window.__varnetta = { answer, event }
  // Capturing, so that no page handler can stop the click before it is taken from the web view.
  window.addEventListener('click', linkClick, true)
}

install()

/** Test seam: forget every pending answer, listener and event, as after a page load. */
export function resetBridgeForTests(): void {
  pending.clear()
  listeners.clear()
  queued.clear()
  nextSeq = 1
  lastSeq = 0
  nextId = 1
}
