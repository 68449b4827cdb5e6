# Run by `cmake --install`: installs the desktop entry with the installed program's path in its
# Exec key, so the menu starts the program whether or not the prefix's bin folder is on PATH.
# The path is the install prefix's; a DESTDIR staging folder is only where the files are put.
# Expects NRV_DESKTOP_ENTRY_TEMPLATE (the entry with @NRV_PROGRAM@ for the program) and
# NRV_DESKTOP_ENTRY_WORK (a folder of the build to write the finished entry in).

get_filename_component(nrv_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(nrv_program "${nrv_prefix}/bin/norvessa")
if(nrv_program MATCHES "[\n\r]")
  message(FATAL_ERROR "The install prefix holds a line break, which a desktop entry cannot name: "
                      "${CMAKE_INSTALL_PREFIX}")
endif()

# The desktop entry rules: an argument with reserved characters is double-quoted, with '"', '`',
# '$' and '\' escaped by a backslash inside the quotes and '%' doubled; a string value then
# escapes each backslash once more.
set(nrv_word "${nrv_program}")
if(NOT nrv_word MATCHES "^[A-Za-z0-9/._+,:=@-]+$")
  string(REPLACE "\\" "\\\\" nrv_word "${nrv_word}")
  string(REPLACE "\"" "\\\"" nrv_word "${nrv_word}")
  string(REPLACE "`" "\\`" nrv_word "${nrv_word}")
  string(REPLACE "$" "\\$" nrv_word "${nrv_word}")
  string(REPLACE "%" "%%" nrv_word "${nrv_word}")
  string(REPLACE "\\" "\\\\" nrv_word "\"${nrv_word}\"")
endif()

file(READ "${NRV_DESKTOP_ENTRY_TEMPLATE}" nrv_entry)
string(REPLACE "@NRV_PROGRAM@" "${nrv_word}" nrv_entry "${nrv_entry}")
get_filename_component(nrv_entry_name "${NRV_DESKTOP_ENTRY_TEMPLATE}" NAME)
file(WRITE "${NRV_DESKTOP_ENTRY_WORK}/${nrv_entry_name}" "${nrv_entry}")
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE
     FILES "${NRV_DESKTOP_ENTRY_WORK}/${nrv_entry_name}")
