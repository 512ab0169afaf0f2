// The pages' door to the window host. `invoke` and `listen` are the bridge's, typed by the
// contract: a command's arguments and answer and an event's payload are checked where they
// are used.
import { invoke as bridgeInvoke, listen as bridgeListen } from './bridge'
import type { CommandAnswer, CommandName, EventName, EventPayload, InvokeArgs } from './contract'

/** Runs a command; rejects with an `Error` carrying the back end's text. */
export function invoke<C extends CommandName>(cmd: C, ...[args]: InvokeArgs<C>): Promise<CommandAnswer<C>> {
  return bridgeInvoke<CommandAnswer<C>>(cmd, (args ?? {}) as Record<string, unknown>)
}

/** Listens to a back-end event until the returned function is called. */
export function listen<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  return bridgeListen<EventPayload<E>>(event, handler)
}

export { openFolderDialog, saveDialog, closeWindow, shellOpen, SHELL_OPEN_PATTERN, JsonText } from './bridge'
export type { FileFilter, SaveDialogOptions } from './bridge'
export type * from './contract'
export { LISTED } from './contract'
