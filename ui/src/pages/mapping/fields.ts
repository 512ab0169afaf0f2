// The parameter fields of the mapping pages, two to a row, and the hints under them on the
// voucher-line pages. The hints only inform: the page never validates the form before a cleaning.
import type { FormItemRule } from 'element-plus'
import type { Clearing, KindField } from './rules'

export interface FieldSpec {
  prop: keyof Clearing
  label: string
  tooltip: string
  input: 'number' | 'text' | 'column'
  max?: number
  placeholder?: string
  /** 120 pixels wide. */
  narrow?: boolean
}

const ACCOUNT_FIELDS: FieldSpec[] = [
  {
    prop: 'account_num',
    label: '核算项目类型编号',
    tooltip: '设置核算类型编号，如：1000，表示客商,多种核算设置不同的编号和名称,必须与辅助科目明细账设置一一对应',
    input: 'text',
    placeholder: '如:1000',
    narrow: true,
  },
  {
    prop: 'account_name',
    label: '核算项目类型名称',
    tooltip: '设置核算项目名称，如:客商，必须与辅助科目明细账设置一一对应',
    input: 'text',
    placeholder: '如:客商辅助',
    narrow: true,
  },
]

const COMMON_ROWS: FieldSpec[][] = [
  [
    { prop: 'before_num', label: '剔除前多少行', tooltip: '从前往后剔除前多少行', input: 'number' },
    { prop: 'after_num', label: '剔除后多少行', tooltip: '从后往前剔除后多少行', input: 'number' },
  ],
  [
    { prop: 'column_name', label: '剔除某数据列', tooltip: '请选择需要提出的列名,只支持单列', input: 'column', narrow: true },
    {
      prop: 'keywords',
      label: '包含关键字的行',
      tooltip: '多个关键字请用#分隔，注意：只要包含有关键字的行均会被剔除!',
      input: 'text',
      placeholder: '如:小计#合计',
    },
  ],
]

/** The rows of the field card: the year alone, the item type code and name, then the common four. */
export function fieldRows(kindFields: readonly KindField[]): FieldSpec[][] {
  const rows: FieldSpec[][] = []
  if (kindFields.includes('year'))
    rows.push([{ prop: 'year', label: '会计年度', tooltip: '设置序时账所在的会计年度', input: 'number', max: 9999 }])
  const account = ACCOUNT_FIELDS.filter((f) => kindFields.includes(f.prop as KindField))
  if (account.length > 0) rows.push(account)
  return [...rows, ...COMMON_ROWS]
}

/** The options as they are used, sent and saved: a text field keeps what is typed while it is
 * being edited (a space typed between two words would otherwise be gone before the second word),
 * so the spaces around a text are dropped here. */
export function trimmedClearing(clearing: Clearing): Clearing {
  const out = { ...clearing }
  for (const key of Object.keys(out) as (keyof Clearing)[]) {
    const value = out[key]
    if (typeof value === 'string') (out as Record<keyof Clearing, unknown>)[key] = value.trim()
  }
  return out
}

type Check = (clearing: Clearing) => string | null

const yearHint: Check = ({ year }) => {
  if (year === null || year === 0) return '会计年度不能为空'
  return year >= 1000 && year <= 9999 ? null : '必须位年度数字'
}

export const FIELD_HINTS: Record<string, { check: Check; trigger: 'change' | 'blur' }> = {
  year: { check: yearHint, trigger: 'change' },
  column_name: {
    check: ({ column_name, keywords }) => (!column_name && keywords ? '剔除某数据列不能为空' : null),
    trigger: 'change',
  },
  keywords: {
    check: ({ column_name, keywords }) => (!keywords && column_name ? '删除关键字不能为空' : null),
    trigger: 'blur',
  },
  account_num: {
    check: ({ account_num }) => (account_num ? null : '核算项目类型编号不能为空，必须与辅助余额表一致'),
    trigger: 'blur',
  },
  account_name: {
    check: ({ account_name }) => (account_name ? null : '核算项目类型名称不能为空，必须与辅助余额表一致'),
    trigger: 'blur',
  },
}

/** Form rules showing the hints of the given fields, read from `clearing` when they fire. */
export function hintRules(clearing: Clearing, fields: readonly string[]): Record<string, FormItemRule[]> {
  const rules: Record<string, FormItemRule[]> = {}
  for (const field of fields) {
    const hint = FIELD_HINTS[field]
    if (!hint) continue
    rules[field] = [
      {
        trigger: hint.trigger,
        validator: (_rule, _value, callback) => {
          const text = hint.check(trimmedClearing(clearing))
          callback(text === null ? undefined : new Error(text))
        },
      },
    ]
  }
  return rules
}
