# Prepares, from the Linux side, the directories the reparse-point tests examine. Wine cannot create links
# itself, but reads a directory symbolic link made here as a directory with the reparse-point attribute.
# Run as: cmake -DFIXTURE=<directory> -P make_reparse_fixture.cmake
if(NOT FIXTURE)
    message(FATAL_ERROR "FIXTURE is not set")
endif()
# Removing on this side never follows a link into its target.
file(REMOVE_RECURSE "${FIXTURE}")
file(MAKE_DIRECTORY "${FIXTURE}/plain" "${FIXTURE}/target/inner")
file(CREATE_LINK target "${FIXTURE}/link" SYMBOLIC)
file(CREATE_LINK target "${FIXTURE}/链接" SYMBOLIC)
string(REPEAT d 100 long_d)
string(REPEAT e 100 long_e)
string(REPEAT f 100 long_f)
set(deep "${FIXTURE}/deep/${long_d}/${long_e}/${long_f}")
file(MAKE_DIRECTORY "${deep}/target")
file(CREATE_LINK target "${deep}/link" SYMBOLIC)
