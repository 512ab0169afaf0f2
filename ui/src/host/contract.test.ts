import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { resetBridgeForTests } from './bridge'
import { invoke, JsonText, listen } from './index'

let sent: Array<{ cmd: string; args: Record<string, unknown> }>

beforeEach(() => {
  resetBridgeForTests()
  sent = []
  window.webkit = { messageHandlers: { varnetta: { postMessage: (text: string) => sent.push(JSON.parse(text)) } } }
})

afterEach(() => {
  delete window.webkit
})

const clearing = {
  year: 2022,
  account_num: '1000',
  account_name: '客商辅助',
  before_num: 0,
  after_num: null,
  column_name: '',
  keywords: '',
}

describe('typed host contract', () => {
  it('sends commands without arguments with an empty arguments object', () => {
    void invoke('clear_data')
    void invoke('request_version')
    expect(sent.map((m) => m.args)).toEqual([{}, {}])
  })

  it('refuses shapes the back end would refuse (checked by the type check)', () => {
    // @ts-expect-error the folder's key is folderPath
    void invoke('get_file_info', { folder: 'D:\\账' })
    // @ts-expect-error a path is text
    void invoke('clear_readed_excel_file', { path: 1, old: '序时账' })
    // @ts-expect-error the keyed cleanings need the file's path
    void invoke('cleaning_chronological', { data: [], columns: [], clearing, selectType: '余额分借贷两列' })
    // @ts-expect-error no such command
    void invoke('clear_all')
    // @ts-expect-error a command with arguments needs them
    void invoke('save_excel_file')
    // @ts-expect-error write_progress carries a text
    listen('write_progress', (rows: unknown[][]) => rows)
    void invoke('cleaning_balance', { data: new JsonText('[]'), columns: [], clearing, selectType: '余额分借贷两列' })
    expect(sent.map((m) => m.cmd)).toEqual([
      'get_file_info',
      'clear_readed_excel_file',
      'cleaning_chronological',
      'clear_all',
      'save_excel_file',
      'cleaning_balance',
    ])
  })
})
