// A stand-in for the bridge: every host function is a mock the test drives. Use with
//   vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)
import { vi } from 'vitest'
import { JsonText, SHELL_OPEN_PATTERN } from '@/host/bridge'

type Handler = (payload: unknown) => void
const handlers = new Map<string, Set<Handler>>()

export const host = {
  invoke: vi.fn(),
  openFolderDialog: vi.fn(),
  saveDialog: vi.fn(),
  closeWindow: vi.fn(),
  shellOpen: vi.fn(),
  SHELL_OPEN_PATTERN,
  JsonText,
  listen: vi.fn((event: string, handler: Handler) => {
    let set = handlers.get(event)
    if (!set) handlers.set(event, (set = new Set()))
    set.add(handler)
    return () => set.delete(handler)
  }),
}

/** Sends a back-end event to everything listening now. */
export function emitHostEvent(event: string, payload: unknown): void {
  for (const handler of [...(handlers.get(event) ?? [])]) handler(payload)
}

export function listenerCount(event: string): number {
  return handlers.get(event)?.size ?? 0
}

/** Clears the calls and answers of every mock and forgets every listener. */
export function resetHostMock(): void {
  for (const fn of [host.invoke, host.openFolderDialog, host.saveDialog, host.closeWindow, host.shellOpen]) {
    fn.mockReset()
  }
  host.listen.mockClear()
  handlers.clear()
}
