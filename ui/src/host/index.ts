export {
  invoke,
  listen,
  openFolderDialog,
  saveDialog,
  closeWindow,
  shellOpen,
  SHELL_OPEN_PATTERN,
  JsonText,
} from './bridge'
export type { FileFilter, SaveDialogOptions } from './bridge'
