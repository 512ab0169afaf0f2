import { computed, ref } from 'vue'
import { invoke } from '@/host'

/** The answer of request_version that means a newer version is out. */
export const NEWER_VERSION = 200

/**
 * The start page's version check. The agreement cannot be given while it runs; an answer
 * other than 200, or a refused call, ends it without an update link.
 */
export function useVersionCheck() {
  const checking = ref(false)
  const hasUpdate = ref(false)
  const status = computed(() => (checking.value ? '正在检查更新...' : ''))

  async function run(): Promise<void> {
    checking.value = true
    try {
      hasUpdate.value = (await invoke('request_version')) === NEWER_VERSION
    } catch {
      hasUpdate.value = false
    } finally {
      checking.value = false
    }
  }

  return { checking, hasUpdate, status, run }
}
