// Events between pages of the one window; the back end never sees them.

export interface PageEvents {
  /** A cleaning finished: the file list may drop one running marker. */
  ableOK: string
}

type Handler<T> = (payload: T) => void

const handlers: { [K in keyof PageEvents]?: Set<Handler<PageEvents[K]>> } = {}
// A cleaning may end while no file list is shown (on the way back to it, or while another
// workbook is being mapped); its end is kept for the next file list, or that list would wait
// for it for good.
const held: Partial<Record<keyof PageEvents, unknown[]>> = {}

export const eventBus = {
  on<K extends keyof PageEvents>(name: K, handler: Handler<PageEvents[K]>): () => void {
    const set = (handlers[name] ??= new Set())
    set.add(handler)
    const waiting = (held[name] ?? []) as PageEvents[K][]
    delete held[name]
    for (const payload of waiting) handler(payload)
    return () => {
      set.delete(handler)
    }
  },
  emit<K extends keyof PageEvents>(name: K, payload: PageEvents[K]): void {
    const set = handlers[name]
    if (!set || set.size === 0) {
      const kept: unknown[] = held[name] ?? []
      kept.push(payload)
      held[name] = kept
      return
    }
    for (const handler of [...set]) handler(payload)
  },
}

/** Test seam: forget every handler and every held event. */
export function resetEventBusForTests(): void {
  for (const name of Object.keys(handlers) as (keyof PageEvents)[]) delete handlers[name]
  for (const name of Object.keys(held) as (keyof PageEvents)[]) delete held[name]
}
