// Back-end events reach the pages in two ways. A page-bound event (rows read, output
// progress) is handled by the page on screen only: the page listens while it exists, so
// each arrival is handled once however often the page was shown. The end and the error of
// a cleaning are handled for the life of the window, because the mapping page that
// started the cleaning has usually been left by the time it ends.
import { getCurrentScope, onScopeDispose } from 'vue'
import { ElMessage } from 'element-plus'
import { listen, type EventName, type EventPayload } from '@/host'
import { eventBus } from './eventBus'
import { DATA_KINDS, KIND_ROADS } from './kinds'

/** Listens to a back-end event for as long as the calling page (or effect scope) exists. */
export function usePageEvent<E extends EventName>(name: E, handler: (payload: EventPayload<E>, seq: number) => void): () => void {
  const unlisten = listen(name, handler)
  if (getCurrentScope()) onScopeDispose(unlisten)
  return unlisten
}

let uninstall: (() => void) | null = null

/** Subscribes the cleaning end and error events once for the window; later calls do nothing. */
export function installCleaningSubscriptions(): () => void {
  if (uninstall) return uninstall
  const offs: Array<() => void> = []
  for (const kind of DATA_KINDS) {
    const road = KIND_ROADS[kind]
    offs.push(listen(road.cleanedEvent, () => eventBus.emit('ableOK', '1')))
    offs.push(
      listen(road.errorEvent, (text) => {
        ElMessage.error(String(text))
      }),
    )
  }
  uninstall = () => {
    for (const off of offs) off()
    uninstall = null
  }
  return uninstall
}
