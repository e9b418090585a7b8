# cmake -DOUT=file.cpp -DNAME=symbol -DDIR=folder -DFILES=a,b -DALIASES=x=a,y=a -P embed.cmake
#
# Writes a C++ file that holds the named files of DIR as byte arrays, in a table
# `torvane::app::EmbeddedFile NAME[]` ended by an entry with a null path. An alias entry
# carries the bytes of another file under a second name.
set(body "#include \"app/bridge/embedded.h\"\n\nnamespace torvane::app {\nnamespace {\n")
set(table "")
string(REPLACE "," ";" FILES "${FILES}")
string(REPLACE "," ";" ALIASES "${ALIASES}")
set(i 0)
foreach(f IN LISTS FILES)
  file(READ "${DIR}/${f}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  file(SIZE "${DIR}/${f}" size)
  string(APPEND body "const unsigned char d${i}[] = {${hex}0};\n")
  set(index_${f} ${i})
  string(APPEND table "    {\"${f}\", d${i}, ${size}},\n")
  math(EXPR i "${i} + 1")
endforeach()
foreach(a IN LISTS ALIASES)
  string(REPLACE "=" ";" pair "${a}")
  list(GET pair 0 alias)
  list(GET pair 1 target)
  file(SIZE "${DIR}/${target}" size)
  string(APPEND table "    {\"${alias}\", d${index_${target}}, ${size}},\n")
endforeach()
string(APPEND body "}  // namespace\n\nextern const EmbeddedFile ${NAME}[] = {\n${table}    {nullptr, nullptr, 0},\n};\n\n}  // namespace torvane::app\n")
file(WRITE "${OUT}.tmp" "${body}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
