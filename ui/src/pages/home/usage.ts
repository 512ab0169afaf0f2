// The explanations on the style and folder page.

export const FEATURE_TEXT =
  '该软件是对不能进行Tavrolin直接取数的一种补救方法，将财务系统中导出的Excel文件转化为Tavrolin审计系统可识别的前端数据，免去手工粘贴，从而实现继续使用Tavrolin审计系统。'

export const USAGE_LINES: readonly string[] = [
  '1、科目余额表要全科目级次(从一级到末级)；',
  '2、请确保文件格式为xls或xlsx，并删除各Excel文件中无用的Sheet或确保数据在第一个Sheet中；',
  ' 3、将所有文件放入同一个文件夹中，并处于关闭状态； ',
  '4、第一步所选类型必须跟科目余额表余额方向类型匹配(**重点**)。',
]

export const STYLE_TOOLTIP = '请根据科目余额表结构,选择对应的样式,选择错误将无法进行数据转换'
