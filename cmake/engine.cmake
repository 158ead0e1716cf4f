# The history store is a library below the engine: history/ and the message record it keeps
# (messages/msg.*). It links only the platform, and including anything of core/ or accounts/
# from it fails the build.
# Its long tests check the store against a plain scan or a cold read through thousands of
# changes, cuts and cache sizes.
velkin_library(velkin_history
  FOLDERS history
  SOURCES messages/msg.cpp
  LINK velkin_platform
  LONG HistorySearch.KeptInStepWithinATightCache
       HistorySearch.KeptInStepWithEveryChange
       HistorySearch.SameHitsAsAScanOfEveryMessage
       HistoryKnows.AFileReadInParts
       HistoryKnows.WhereverTheMessageLiesInTheFile
       HistoryFiles.LoadAfterOlderMessagesWereAppended
       HistoryFiles.LoadIsTheEndOfTheWholeFile
       HistoryFiles.CutAtEveryOffsetPlain
       HistoryFiles.CutAtEveryOffsetSealed
       HistoryFiles.CacheAnswersLikeAColdRead
       HistoryCrash.KilledConversionLeavesExactlyTheOldOrTheNewStore
       CompactKeys.FewOtherKeysMatchAndEachKeyTakesAFewBits)
# the backup archive's ZIP writer (history/backup.cpp)
target_link_libraries(velkin_history PRIVATE PkgConfig::LIBZIP)
file(GLOB velkin_history_files CONFIGURE_DEPENDS RELATIVE "${PROJECT_SOURCE_DIR}"
     "${PROJECT_SOURCE_DIR}/history/*.h" "${PROJECT_SOURCE_DIR}/history/*.cpp")
velkin_forbid_includes(velkin_history
  FILES ${velkin_history_files} messages/msg.h messages/msg.cpp
  FORBID core accounts)

# The engine is one library with a folder per subsystem, and velkin-server is its entry point.
# The keychain and idle-time suites run only inside a session bus of their own (the entries
# keychain_secrets, keychain_secrets_silent and session_idle below).
velkin_library(velkin_engine
  FOLDERS core accounts messages api e2e links alerts ai server
  EXCLUDE messages/msg.cpp
  LINK velkin_history velkin_platform velkin_webtree
  TEST_LINK velkin_testsupport
  WRAPPED KeychainSession.* KeychainSilent.* SessionIdle.*)
# the version the session route reports and start-up logs
target_compile_definitions(velkin_engine PRIVATE VELKIN_VERSION="${PROJECT_VERSION}")
foreach(lib velkin_xmpp velkin_omemo2 velkin_omemo1 velkin_ox)
  if(TARGET ${lib})
    target_link_libraries(velkin_engine PUBLIC ${lib})
  endif()
endforeach()
# the desktop keychain behind Secrets (core/secrets_keychain.cpp)
target_link_libraries(velkin_engine PRIVATE PkgConfig::SECRET)
# the desktop's pop-ups and idle time on the session bus (alerts/desktop_alerts.cpp, alerts/system.cpp)
target_link_libraries(velkin_engine PRIVATE PkgConfig::LIBNOTIFY PkgConfig::GIO)
# the alert sounds through the desktop's sound server (alerts/sound_player.cpp)
target_link_libraries(velkin_engine PRIVATE PkgConfig::CANBERRA)
# the HTML5 parser of link previews (links/page_meta.cpp)
target_link_libraries(velkin_engine PRIVATE PkgConfig::GUMBO)
if(TARGET velkin_engine_tests)
  # the keychain for real: a private D-Bus session with a throwaway unlocked keyring
  add_test(NAME keychain_secrets
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/support/keychain-session"
            $<TARGET_FILE:velkin_engine_tests> --gtest_filter=KeychainSession.*)
  set_tests_properties(keychain_secrets PROPERTIES
    LABELS unit ENVIRONMENT "VELKIN_KEYCHAIN_TEST=1" SKIP_RETURN_CODE 77 TIMEOUT 90)
  # and one whose Secret Service never answers
  add_test(NAME keychain_secrets_silent
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/support/silent-keychain-session"
            $<TARGET_FILE:velkin_engine_tests> --gtest_filter=KeychainSilent.*)
  set_tests_properties(keychain_secrets_silent PROPERTIES
    LABELS unit ENVIRONMENT "VELKIN_KEYCHAIN_TEST=silent" SKIP_RETURN_CODE 77 TIMEOUT 90)
  # the desktop's idle time from mock services on a private session bus
  add_test(NAME session_idle
    COMMAND sh "${PROJECT_SOURCE_DIR}/tests/support/keychain-session"
            $<TARGET_FILE:velkin_engine_tests> --gtest_filter=SessionIdle.*)
  set_tests_properties(session_idle PROPERTIES
    LABELS unit ENVIRONMENT "VELKIN_IDLE_SESSION=1" SKIP_RETURN_CODE 77 TIMEOUT 90)
endif()

add_executable(velkin-server "${PROJECT_SOURCE_DIR}/core/main/main.cpp")
target_compile_options(velkin-server PRIVATE ${VELKIN_WARNINGS})
target_compile_definitions(velkin-server PRIVATE VELKIN_VERSION="${PROJECT_VERSION}")
target_link_libraries(velkin-server PRIVATE velkin_engine)

# The self-updater's build settings. A release sets its own feed and public key; with no key a
# build cannot install updates. The platform key names what this build may install.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" velkin_update_os)
set(velkin_update_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(velkin_update_arch MATCHES "^(x86_64|AMD64|amd64)$")
  set(velkin_update_arch amd64)
elseif(velkin_update_arch MATCHES "^(aarch64|arm64|ARM64)$")
  set(velkin_update_arch arm64)
endif()
set(VELKIN_UPDATE_FEED "" CACHE STRING "default update feed address (https)")
set(VELKIN_UPDATE_PUBLIC_KEY "" CACHE STRING "update signing public key: standard base64 of 32 bytes")
set(VELKIN_UPDATE_PLATFORM "${velkin_update_os}-${velkin_update_arch}" CACHE STRING "platform key of this build's updates")
set(VELKIN_UPDATE_SIGNING_LINE "velkin-update1" CACHE STRING "first line of signed update messages (14 characters)")
string(LENGTH "${VELKIN_UPDATE_SIGNING_LINE}" velkin_signing_line_length)
if(NOT velkin_signing_line_length EQUAL 14)
  message(FATAL_ERROR "VELKIN_UPDATE_SIGNING_LINE must be 14 characters")
endif()
set_source_files_properties("${PROJECT_SOURCE_DIR}/core/updater_build.cpp" TARGET_DIRECTORY velkin_engine PROPERTIES
  COMPILE_DEFINITIONS "VELKIN_UPDATE_FEED=\"${VELKIN_UPDATE_FEED}\";VELKIN_UPDATE_PUBLIC_KEY=\"${VELKIN_UPDATE_PUBLIC_KEY}\";VELKIN_UPDATE_PLATFORM=\"${VELKIN_UPDATE_PLATFORM}\";VELKIN_UPDATE_SIGNING_LINE=\"${VELKIN_UPDATE_SIGNING_LINE}\"")

# The oEmbed provider registry (npm package oembed-providers, MIT, pinned in webbuild's lock),
# carried in the engine as one JSON document (links/oembed_registry.h).
set(oembed_registry "${PROJECT_SOURCE_DIR}/webbuild/node_modules/oembed-providers/providers.json")
if(NOT EXISTS "${oembed_registry}")
  message(FATAL_ERROR "${oembed_registry} is missing: run scripts/install-deps")
endif()
set(oembed_registry_source "${PROJECT_BINARY_DIR}/links/oembed_registry_document.cpp")
add_custom_command(
  OUTPUT "${oembed_registry_source}"
  COMMAND "${CMAKE_COMMAND}" -DINPUT=${oembed_registry} -DOUTPUT=${oembed_registry_source}
          -DFUNCTION=oembedRegistryDocument -P "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
  DEPENDS "${oembed_registry}" "${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake"
  COMMENT "Embedding the oEmbed provider registry"
  VERBATIM)
target_sources(velkin_engine PRIVATE "${oembed_registry_source}")
