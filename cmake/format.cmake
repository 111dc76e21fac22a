# The project's C and C++ files against .clang-format, with clang-format 14 (another version
# formats otherwise): `verifier_format` fails on any file that differs and names each one,
# `formater` rewrites them in place. Included by the project, it defines the two targets; run
# with -P, by them, it does the work, with the file list taken at run time so that a file
# added or moved since the configure is not missed.
if(NOT CMAKE_SCRIPT_MODE_FILE)
  find_program(QUORVEL_CLANG_FORMAT NAMES clang-format-14 DOC "clang-format 14, for .clang-format")
  set(quorvel_script_format "${CMAKE_CURRENT_LIST_FILE}")
  function(quorvel_cible_format cible action)
    if(QUORVEL_CLANG_FORMAT)
      add_custom_target(${cible}
        COMMAND ${CMAKE_COMMAND} -DACTION=${action} -DOUTIL=${QUORVEL_CLANG_FORMAT}
                -DRACINE=${CMAKE_SOURCE_DIR} -DCONSTRUCTION=${CMAKE_BINARY_DIR}
                -P ${quorvel_script_format}
        VERBATIM USES_TERMINAL)
    else()
      add_custom_target(${cible}
        COMMAND ${CMAKE_COMMAND} -E echo
                "clang-format-14 introuvable : installez le paquet clang-format-14 (scripts/installer.sh)"
        COMMAND ${CMAKE_COMMAND} -E false
        VERBATIM)
    endif()
  endfunction()
  quorvel_cible_format(verifier_format verifier)
  quorvel_cible_format(formater formater)
  return()
endif()

# Every C, C++ and Objective-C file of the tree but the build folders and hidden ones.
set(motifs)
foreach(extension c cc cpp cxx h hh hpp m mm)
  list(APPEND motifs "${RACINE}/*.${extension}")
endforeach()
file(GLOB_RECURSE fichiers LIST_DIRECTORIES false RELATIVE "${RACINE}" ${motifs})
list(FILTER fichiers EXCLUDE REGEX "^build/|(^|/)\\.")
# A build folder elsewhere in the tree than build/ too.
file(RELATIVE_PATH construction "${RACINE}" "${CONSTRUCTION}")
set(sources)
foreach(fichier IN LISTS fichiers)
  string(FIND "${fichier}" "${construction}/" position)
  if(NOT position EQUAL 0)
    list(APPEND sources "${fichier}")
  endif()
endforeach()
set(fichiers ${sources})
list(LENGTH fichiers total)
if(total EQUAL 0)
  message(FATAL_ERROR "Aucun fichier C ou C++ sous ${RACINE}")
endif()

if(ACTION STREQUAL formater)
  execute_process(COMMAND "${OUTIL}" -i --style=file ${fichiers}
                  WORKING_DIRECTORY "${RACINE}" RESULT_VARIABLE sortie)
  if(NOT sortie EQUAL 0)
    message(FATAL_ERROR "clang-format n'a pas pu formater les fichiers")
  endif()
  message(STATUS "${total} fichiers formatés selon .clang-format")
  return()
endif()

# One diagnostic per differing file is enough to name it.
execute_process(COMMAND "${OUTIL}" --dry-run -Werror --ferror-limit=1 --style=file ${fichiers}
                WORKING_DIRECTORY "${RACINE}" RESULT_VARIABLE sortie ERROR_VARIABLE erreurs)
string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: error: [^\n]*\\[-Wclang-format-violations\\]"
       ecarts "${erreurs}")
set(differents)
foreach(ecart IN LISTS ecarts)
  string(REGEX REPLACE ":[0-9]+:[0-9]+: error: .*" "" fichier "${ecart}")
  list(APPEND differents "${fichier}")
endforeach()
list(REMOVE_DUPLICATES differents)
list(LENGTH differents nombre)
if(nombre GREATER 0)
  list(JOIN differents "\n  " liste)
  if(nombre EQUAL 1)
    set(ecart_dit "1 fichier sur ${total} diffère")
  else()
    set(ecart_dit "${nombre} fichiers sur ${total} diffèrent")
  endif()
  message(FATAL_ERROR "${ecart_dit} de .clang-format :\n  ${liste}\n"
                      "(cmake --build ${CONSTRUCTION} --target formater les formate)")
endif()
if(NOT sortie EQUAL 0)
  # Not a difference: clang-format itself failed, as on an option of .clang-format that it does
  # not know.
  message(FATAL_ERROR "clang-format échoue :\n${erreurs}")
endif()
message(STATUS "Les ${total} fichiers C et C++ suivent .clang-format")
