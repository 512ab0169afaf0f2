// A stand-in for the bridge: every host function is a mock the test drives. Use with
//   vi.mock('@/host', async () => (await import('@/testing/hostMock')).host)
import { vi } from 'vitest'
import { JsonText, SHELL_OPEN_PATTERN, type InvokeOptions } from '@/host/bridge'
import { LISTED } from '@/host/contract'
import type { CommandAnswer, CommandArgs, CommandName, EventName } from '@/host/contract'

type Handler = (payload: unknown, seq: number) => void
const handlers = new Map<string, Set<Handler>>()
// Events are numbered as the host numbers them; an answer tells the last number sent before it.
let eventSeq = 0

export const host = {
  invoke: vi.fn(),
  openFolderDialog: vi.fn(),
  saveDialog: vi.fn(),
  closeWindow: vi.fn(),
  shellOpen: vi.fn(),
  SHELL_OPEN_PATTERN,
  JsonText,
  LISTED,
  listen: vi.fn((event: string, handler: Handler) => {
    let set = handlers.get(event)
    if (!set) handlers.set(event, (set = new Set()))
    set.add(handler)
    return () => set.delete(handler)
  }),
}

/** Sends a back-end event to everything listening now. The payload is left unchecked, so a
 * test may send one the back end would not. */
export function emitHostEvent(event: EventName, payload: unknown): void {
  const seq = ++eventSeq
  for (const handler of [...(handlers.get(event) ?? [])]) handler(payload, seq)
}

/** What the bridge does as an answer arrives: tells the caller's `onAnswer` the number of the
 * last event sent so far. Call it from an answering mock before the answer settles. */
export function answered(options: InvokeOptions | undefined): void {
  options?.onAnswer?.(eventSeq)
}

export function listenerCount(event: EventName): number {
  return handlers.get(event)?.size ?? 0
}

export type CommandAnswers = {
  [C in CommandName]?: (args: CommandArgs<C>) => CommandAnswer<C> | Promise<CommandAnswer<C>>
}

/** Answers each command by its entry in `answers`; any other command answers null. */
export function answerCommands(answers: CommandAnswers): void {
  host.invoke.mockImplementation(async (cmd: CommandName, args: unknown, options?: InvokeOptions) => {
    const answer = answers[cmd] as ((args: unknown) => unknown) | undefined
    const value = answer ? await answer(args ?? {}) : null
    answered(options)
    return value
  })
}

/** The arguments of every call of `cmd`, in order. */
export function callsOf<C extends CommandName>(cmd: C): CommandArgs<C>[] {
  return host.invoke.mock.calls.filter((call) => call[0] === cmd).map((call) => (call[1] ?? {}) as CommandArgs<C>)
}

/** Clears the calls and answers of every mock and forgets every listener. */
export function resetHostMock(): void {
  for (const fn of [host.invoke, host.openFolderDialog, host.saveDialog, host.closeWindow, host.shellOpen]) {
    fn.mockReset()
  }
  host.listen.mockClear()
  handlers.clear()
}
