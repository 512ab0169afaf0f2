// The four data kinds and three balance styles, in the order the pages offer them, and
// what each kind is called on the road between the pages and the back end.
import type { CleanedEvent, CleaningCommand, CleaningErrorEvent, DataEvent } from '@/host/contract'

export const DATA_KINDS = ['科目余额表', '序时账', '辅助科目余额表', '辅助明细账'] as const
export type DataKind = (typeof DATA_KINDS)[number]

export const BALANCE_STYLES = ['余额分借贷两列', '余额以借贷列反应方向', '余额以正负反应借贷方向'] as const
export type BalanceStyle = (typeof BALANCE_STYLES)[number]

export interface KindRoad {
  /** Route name and path of the kind's mapping page. */
  routeName: 'Balance' | 'Voucher' | 'Auxiliary' | 'Subsidiary'
  path: string
  /** Back-end event carrying the sheet's rows. */
  dataEvent: DataEvent
  cleaningCommand: CleaningCommand
  cleanedEvent: CleanedEvent
  errorEvent: CleaningErrorEvent
}

export const KIND_ROADS: Record<DataKind, KindRoad> = {
  科目余额表: {
    routeName: 'Balance',
    path: '/balance',
    dataEvent: 'balance_data',
    cleaningCommand: 'cleaning_balance',
    cleanedEvent: 'cleaned_balance',
    errorEvent: 'balance_error',
  },
  序时账: {
    routeName: 'Voucher',
    path: '/voucher',
    dataEvent: 'voucher_data',
    cleaningCommand: 'cleaning_chronological',
    cleanedEvent: 'cleaned_chronological',
    errorEvent: 'chronological_error',
  },
  辅助科目余额表: {
    routeName: 'Auxiliary',
    path: '/auxiliary',
    dataEvent: 'auxiliary_data',
    cleaningCommand: 'cleaning_auxiliary',
    cleanedEvent: 'cleaned_auxiliary',
    errorEvent: 'auxiliary_error',
  },
  辅助明细账: {
    routeName: 'Subsidiary',
    path: '/subsidiary',
    dataEvent: 'subsidiary_data',
    cleaningCommand: 'cleaning_subsidiary',
    cleanedEvent: 'cleaned_subsidiary',
    errorEvent: 'subsidiary_error',
  },
}

export function isDataKind(text: string): text is DataKind {
  return (DATA_KINDS as readonly string[]).includes(text)
}
