# The built-in help file: HTML topics under resources/help compiled with chmcmd into a
# compiled HTML help file, then embedded into the command layer as constant bytes.
#
# Included from a CMakeLists, it defines varnetta_add_help(<target>). Run as a script
# (cmake -P) it does the work: HELP_SOURCE is resources/help, HELP_DIR the build folder,
# CHMCMD and ICONV the two programs.
#
# Encodings: topic pages and the names of the files inside the archive are UTF-8 (the
# archive's directory is UTF-8 by definition, and each page declares its charset). The
# project's options and the table of contents are read by viewers in the code page of
# the file's language, so for Chinese (0x804) they are written in GBK.
#
# xchm, the viewer on Linux, shows those titles in GBK but takes every address it reads
# from inside the file (the default topic, the window's home page, each contents entry)
# byte by byte as Latin-1 and looks up the UTF-8 of that: the GBK bytes of "功能说明.htm"
# become "/¹¦ÄÜËµÃ÷.htm", which is not in the directory, and it shows "Error loading CHM
# file!". No single name can satisfy both readings, so each topic is also stored under
# that second name with the same bytes. Viewers that read the code page never ask for
# those names, and the page's own links are UTF-8 in a UTF-8 page, which every viewer
# resolves to the real names.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  set(VARNETTA_HELP_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

  function(varnetta_add_help target)
    find_program(CHMCMD_PROGRAM chmcmd REQUIRED)
    find_program(ICONV_PROGRAM iconv REQUIRED)
    set(source ${PROJECT_SOURCE_DIR}/resources/help)
    set(dir ${PROJECT_BINARY_DIR}/help)
    file(GLOB topics CONFIGURE_DEPENDS ${source}/topics/*.htm)
    add_custom_command(
      OUTPUT ${dir}/varnetta_help.chm ${dir}/embedded_help.cpp
      COMMAND ${CMAKE_COMMAND} -DHELP_SOURCE=${source} -DHELP_DIR=${dir} -DCHMCMD=${CHMCMD_PROGRAM}
              -DICONV=${ICONV_PROGRAM} -P ${VARNETTA_HELP_SCRIPT}
      DEPENDS ${VARNETTA_HELP_SCRIPT} ${source}/contents.txt ${topics}
      COMMENT "Compiling the help file")
    target_sources(${target} PRIVATE ${dir}/embedded_help.cpp)
  endfunction()
  return()
endif()

# ---- Script mode --------------------------------------------------------------------

cmake_minimum_required(VERSION 3.25)  # the policies of the project, which cmake -P does not inherit

set(project ${HELP_DIR}/project)
file(REMOVE_RECURSE ${project})
file(MAKE_DIRECTORY ${project})

function(fail what)
  message(FATAL_ERROR "help: ${what}")
endfunction()

# Escapes the five characters HTML and the sitemap's attribute values care about.
function(html_escape out text)
  string(REPLACE "&" "&amp;" text "${text}")
  string(REPLACE "<" "&lt;" text "${text}")
  string(REPLACE ">" "&gt;" text "${text}")
  string(REPLACE "\"" "&quot;" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Writes `text` (UTF-8) to `path` in GBK.
function(write_gbk path text)
  file(WRITE ${path}.utf8 "${text}")
  execute_process(COMMAND ${ICONV} -f UTF-8 -t GBK ${path}.utf8 OUTPUT_FILE ${path} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("cannot convert ${path} to GBK")
  endif()
  file(REMOVE ${path}.utf8)
endfunction()

# Reads `names` (UTF-8) as GBK bytes taken one by one as Latin-1 characters, the way
# xchm reads an address stored in GBK, and returns those names in UTF-8.
function(latin1_view out names)
  string(REPLACE ";" "\n" text "${names}")
  write_gbk(${project}/names.gbk "${text}\n")
  execute_process(COMMAND ${ICONV} -f ISO-8859-1 -t UTF-8 ${project}/names.gbk
                  OUTPUT_VARIABLE seen RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("cannot read the page names as Latin-1")
  endif()
  file(REMOVE ${project}/names.gbk)
  string(REGEX REPLACE "\n$" "" seen "${seen}")
  string(REPLACE "\n" ";" seen "${seen}")
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# ---- The table of contents: depth|page|title, page "-" for a heading.
file(STRINGS ${HELP_SOURCE}/contents.txt lines ENCODING UTF-8)
set(depths)
set(pages)
set(titles)
set(topic_pages)  # pages in reading order
foreach(line IN LISTS lines)
  if(line MATCHES "^#" OR line STREQUAL "")
    continue()
  endif()
  if(NOT line MATCHES "^([0-9])\\|([^|]+)\\|([^|]+)$")
    fail("bad contents line: ${line}")
  endif()
  list(APPEND depths ${CMAKE_MATCH_1})
  list(APPEND pages "${CMAKE_MATCH_2}")
  list(APPEND titles "${CMAKE_MATCH_3}")
  if(NOT CMAKE_MATCH_2 STREQUAL "-")
    list(APPEND topic_pages "${CMAKE_MATCH_2}")
  endif()
endforeach()
list(LENGTH topic_pages topic_count)
if(topic_count EQUAL 0)
  fail("no topics in contents.txt")
endif()

# ---- Topic pages: the authored body between a head and previous/next links.
math(EXPR last "${topic_count} - 1")
foreach(i RANGE ${last})
  list(GET topic_pages ${i} page)
  set(body_file ${HELP_SOURCE}/topics/${page})
  if(NOT EXISTS ${body_file})
    fail("missing topic ${body_file}")
  endif()
  file(READ ${body_file} body)
  list(FIND pages "${page}" at)
  list(GET titles ${at} title)
  html_escape(title "${title}")

  set(nav "<table width=\"100%\" cellpadding=\"4\"><tr><td align=\"left\">")
  if(i GREATER 0)
    math(EXPR p "${i} - 1")
    list(GET topic_pages ${p} prev)
    string(APPEND nav "<a href=\"${prev}\">&lt;&lt; 上一页</a>")
  endif()
  string(APPEND nav "</td><td align=\"right\">")
  if(i LESS last)
    math(EXPR n "${i} + 1")
    list(GET topic_pages ${n} next)
    string(APPEND nav "<a href=\"${next}\">下一页 &gt;&gt;</a>")
  endif()
  string(APPEND nav "</td></tr></table>")

  file(WRITE ${project}/${page}
    "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01//EN\">\n"
    "<html>\n<head>\n<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
    "<title>${title}</title>\n</head>\n<body>\n${nav}\n<hr>\n${body}<hr>\n${nav}\n</body>\n</html>\n")
endforeach()

# ---- The table of contents as a sitemap; nesting follows the depths.
set(hhc "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML//EN\">\n<HTML>\n<HEAD>\n"
        "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=gb2312\">\n</HEAD>\n<BODY>\n<UL>\n")
set(open 0)
list(LENGTH pages entry_count)
math(EXPR last_entry "${entry_count} - 1")
foreach(i RANGE ${last_entry})
  list(GET depths ${i} depth)
  list(GET pages ${i} page)
  list(GET titles ${i} title)
  if(depth GREATER open)
    math(EXPR step "${open} + 1")
    if(NOT depth EQUAL step)
      fail("contents jumps from depth ${open} to ${depth} at ${title}")
    endif()
    string(APPEND hhc "<UL>\n")
  endif()
  while(open GREATER depth)
    string(APPEND hhc "</UL>\n")
    math(EXPR open "${open} - 1")
  endwhile()
  set(open ${depth})
  html_escape(title "${title}")
  string(APPEND hhc "<LI><OBJECT type=\"text/sitemap\">\n<param name=\"Name\" value=\"${title}\">\n")
  if(NOT page STREQUAL "-")
    string(APPEND hhc "<param name=\"Local\" value=\"${page}\">\n")
  endif()
  string(APPEND hhc "</OBJECT>\n")
endforeach()
while(open GREATER 0)
  string(APPEND hhc "</UL>\n")
  math(EXPR open "${open} - 1")
endwhile()
string(APPEND hhc "</UL>\n</BODY>\n</HTML>\n")
write_gbk(${project}/contents.hhc "${hhc}")

# ---- The project: options and window in GBK, the file list in UTF-8.
list(GET topic_pages 0 default_topic)
if(NOT default_topic STREQUAL "功能说明.htm")
  fail("the first topic must be 功能说明.htm")
endif()
set(title "使用说明")
string(CONCAT options
  "[OPTIONS]\r\nCompatibility=1.1 or later\r\nCompiled file=varnetta_help.chm\r\n"
  "Contents file=contents.hhc\r\nDefault topic=${default_topic}\r\nDefault Window=main\r\n"
  "Display compile progress=No\r\nLanguage=0x804 Chinese (PRC)\r\nTitle=${title}\r\n\r\n"
  "[WINDOWS]\r\nmain=\"${title}\",\"contents.hhc\",,\"${default_topic}\",\"${default_topic}\",,,,,0x2520,,0x3006,,,,,,,,0\r\n\r\n")
write_gbk(${project}/options.part "${options}")
set(files "[FILES]\r\n")
foreach(page IN LISTS topic_pages)
  string(APPEND files "${page}\r\n")
endforeach()
# The second names xchm asks for (see the top of this file); an ASCII name reads the same
# both ways and needs none.
latin1_view(seen_pages "${topic_pages}")
list(LENGTH seen_pages seen_count)
if(NOT seen_count EQUAL topic_count)
  fail("the Latin-1 reading changed the number of pages")
endif()
foreach(page seen IN ZIP_LISTS topic_pages seen_pages)
  if(seen STREQUAL page)
    continue()
  endif()
  list(FIND topic_pages "${seen}" clash)
  if(NOT clash EQUAL -1)
    fail("${seen} is both a topic and the Latin-1 reading of ${page}")
  endif()
  file(COPY_FILE ${project}/${page} ${project}/${seen})
  string(APPEND files "${seen}\r\n")
endforeach()
file(WRITE ${project}/files.part "${files}")
execute_process(COMMAND ${CMAKE_COMMAND} -E cat ${project}/options.part ${project}/files.part
                OUTPUT_FILE ${project}/varnetta_help.hhp RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  fail("cannot write the project file")
endif()
file(REMOVE ${project}/options.part ${project}/files.part)

# ---- Compile. chmcmd reports a link to a page that does not exist as a warning.
execute_process(COMMAND ${CHMCMD} --verbosity 1 varnetta_help.hhp WORKING_DIRECTORY ${project}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR out MATCHES "Warning|Error")
  fail("chmcmd failed (${rc}):\n${out}")
endif()
set(chm ${project}/varnetta_help.chm)
file(READ ${chm} magic LIMIT 4 HEX)
if(NOT magic STREQUAL "49545346")  # "ITSF"
  fail("chmcmd wrote no compiled help file")
endif()

# ---- chmcmd stamps the time of the build into the archive header and into #SYSTEM;
# both are zeroed so the same topics always give the same bytes.

# The little-endian number of `count` bytes at byte `at`.
function(read_uint out hex at count)
  set(digits "")
  math(EXPR i "${count} - 1")
  while(i GREATER_EQUAL 0)
    math(EXPR p "(${at} + ${i}) * 2")
    string(SUBSTRING "${hex}" ${p} 2 byte)
    string(APPEND digits ${byte})
    math(EXPR i "${i} - 1")
  endwhile()
  math(EXPR value "0x${digits}")
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# The directory's variable-length number at byte `at`, and the byte after it.
function(read_encint out next hex at)
  set(value 0)
  while(TRUE)
    read_uint(byte "${hex}" ${at} 1)
    math(EXPR value "(${value} << 7) | (${byte} & 0x7f)")
    math(EXPR at "${at} + 1")
    if(byte LESS 128)
      break()
    endif()
  endwhile()
  set(${out} ${value} PARENT_SCOPE)
  set(${next} ${at} PARENT_SCOPE)
endfunction()

function(zero_bytes path at count)
  execute_process(COMMAND dd if=/dev/zero of=${path} bs=1 seek=${at} count=${count} conv=notrunc status=none
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("cannot clear the time stamp at ${at} of ${path}")
  endif()
endfunction()

file(READ ${chm} hex HEX)
# The directory entry of "/#SYSTEM": its name's length (8), the name, then section,
# offset and length; the file lies uncompressed in section 0.
string(FIND "${hex}" "082f2353595354454d" name_at)
math(EXPR odd "${name_at} % 2")
if(name_at EQUAL -1 OR odd)
  fail("no #SYSTEM in the directory")
endif()
math(EXPR p "${name_at} / 2 + 9")
read_encint(section p "${hex}" ${p})
read_encint(offset p "${hex}" ${p})
read_encint(length p "${hex}" ${p})
read_uint(content "${hex}" 88 8)  # where section 0 starts
math(EXPR system_at "${content} + ${offset}")
math(EXPR system_end "${system_at} + ${length}")
read_uint(version "${hex}" ${system_at} 4)
if(NOT section EQUAL 0 OR NOT version EQUAL 3)
  fail("#SYSTEM is not where its directory entry says")
endif()
set(stamp_at "")
math(EXPR p "${system_at} + 4")
while(p LESS system_end)
  read_uint(code "${hex}" ${p} 2)
  math(EXPR q "${p} + 2")
  read_uint(size "${hex}" ${q} 2)
  if(code EQUAL 10 AND size EQUAL 4)
    math(EXPR stamp_at "${p} + 4")
  endif()
  math(EXPR p "${p} + 4 + ${size}")
endwhile()
if(stamp_at STREQUAL "")
  fail("no time stamp in #SYSTEM")
endif()
zero_bytes(${chm} 16 4)
zero_bytes(${chm} ${stamp_at} 4)
file(COPY_FILE ${chm} ${HELP_DIR}/varnetta_help.chm)

# ---- Embed.
file(READ ${chm} hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){24})" "\\1\n" bytes "${bytes}")
file(WRITE ${HELP_DIR}/embedded_help.cpp.new
  "// Generated from resources/help by cmake/help.cmake; do not edit.\n"
  "#include \"commands/help_file.h\"\n\n"
  "namespace varnetta::commands {\nnamespace {\n\n"
  "constexpr unsigned char kHelpFile[${size}] = {\n${bytes}\n};\n\n"
  "}  // namespace\n\n"
  "std::span<const std::byte> help_file_bytes() {\n"
  "  return std::as_bytes(std::span<const unsigned char>(kHelpFile, sizeof kHelpFile));\n}\n\n"
  "}  // namespace varnetta::commands\n")
file(RENAME ${HELP_DIR}/embedded_help.cpp.new ${HELP_DIR}/embedded_help.cpp)
