// The pages' door to the window host. `invoke` and `listen` are the bridge's, typed by the
// contract: a command's arguments and answer and an event's payload are checked where they
// are used.
import { invoke as bridgeInvoke, listen as bridgeListen, type InvokeOptions } from './bridge'
import type { CommandAnswer, CommandName, EventName, EventPayload, InvokeArgs } from './contract'

/** Runs a command; rejects with an `Error` carrying the back end's text. */
export function invoke<C extends CommandName>(cmd: C, ...rest: [...InvokeArgs<C>, options?: InvokeOptions]): Promise<CommandAnswer<C>> {
  const [args, options] = rest as unknown as [Record<string, unknown> | undefined, InvokeOptions | undefined]
  return bridgeInvoke<CommandAnswer<C>>(cmd, args ?? {}, options)
}

/** Listens to a back-end event until the returned function is called; the handler also gets
 * the event's number. */
export function listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>, seq: number) => void): () => void {
  return bridgeListen<EventPayload<E>>(event, handler)
}

export { openFolderDialog, saveDialog, closeWindow, shellOpen, SHELL_OPEN_PATTERN, JsonText } from './bridge'
export type { FileFilter, InvokeOptions, SaveDialogOptions } from './bridge'
export type * from './contract'
export { LISTED } from './contract'
