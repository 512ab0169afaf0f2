// Events between pages of the one window; the back end never sees them.

export interface PageEvents {
  /** A cleaning finished: the file list may drop one running marker. */
  ableOK: string
}

type Handler<T> = (payload: T) => void

const handlers: { [K in keyof PageEvents]?: Set<Handler<PageEvents[K]>> } = {}

export const eventBus = {
  on<K extends keyof PageEvents>(name: K, handler: Handler<PageEvents[K]>): () => void {
    const set = (handlers[name] ??= new Set())
    set.add(handler)
    return () => {
      set.delete(handler)
    }
  },
  emit<K extends keyof PageEvents>(name: K, payload: PageEvents[K]): void {
    for (const handler of [...(handlers[name] ?? [])]) handler(payload)
  },
}
