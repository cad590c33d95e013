# Build step: joins the parts ORDER names (one file name a line beside it,
# "#" lines left out) into OUT, byte for byte, one after the other.
#   cmake -DORDER=ui/app/order -DOUT=app.js -P join.cmake
# A part that begins with a byte-order mark or does not end with a line end
# fails the step: inside the joined file neither would show.
get_filename_component(dir ${ORDER} DIRECTORY)
file(STRINGS ${ORDER} parts REGEX "^[^#]")
set(joined "")
foreach(part IN LISTS parts)
  file(READ ${dir}/${part} head LIMIT 3 HEX)
  if(head STREQUAL "efbbbf")
    message(FATAL_ERROR "${dir}/${part} begins with a byte-order mark")
  endif()
  file(READ ${dir}/${part} text)
  if(NOT text MATCHES "\n$")
    message(FATAL_ERROR "${dir}/${part} does not end with a line end")
  endif()
  string(APPEND joined "${text}")
endforeach()
# Written whole and then renamed: a step cut short leaves no part-joined file
# that looks up to date.
file(WRITE ${OUT}.tmp "${joined}")
file(RENAME ${OUT}.tmp ${OUT})
