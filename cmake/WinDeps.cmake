# OpenSSL and libcurl as targets vuro::crypto, vuro::ssl and vuro::curl.
# Native builds use the system's packages; Windows builds link the static
# libraries that scripts/build-win-deps.sh makes outside the checkout.
if(WIN32)
  set(VURO_OPENSSL_ROOT "" CACHE PATH "Static OpenSSL for MinGW (install prefix)")
  set(VURO_CURL_ROOT "" CACHE PATH "Static libcurl for MinGW (install prefix)")
  if(VURO_OPENSSL_ROOT AND VURO_CURL_ROOT)
    find_library(VURO_LIBCRYPTO NAMES libcrypto.a PATHS ${VURO_OPENSSL_ROOT}/lib64 ${VURO_OPENSSL_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    find_library(VURO_LIBSSL NAMES libssl.a PATHS ${VURO_OPENSSL_ROOT}/lib64 ${VURO_OPENSSL_ROOT}/lib NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    find_library(VURO_LIBCURL NAMES libcurl.a PATHS ${VURO_CURL_ROOT}/lib ${VURO_CURL_ROOT}/lib64 NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
    add_library(vuro::crypto STATIC IMPORTED GLOBAL)
    set_target_properties(vuro::crypto PROPERTIES IMPORTED_LOCATION ${VURO_LIBCRYPTO}
      INTERFACE_INCLUDE_DIRECTORIES ${VURO_OPENSSL_ROOT}/include
      INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;advapi32;user32")
    add_library(vuro::ssl STATIC IMPORTED GLOBAL)
    set_target_properties(vuro::ssl PROPERTIES IMPORTED_LOCATION ${VURO_LIBSSL}
      INTERFACE_LINK_LIBRARIES vuro::crypto)
    add_library(vuro::curl STATIC IMPORTED GLOBAL)
    set_target_properties(vuro::curl PROPERTIES IMPORTED_LOCATION ${VURO_LIBCURL}
      INTERFACE_INCLUDE_DIRECTORIES ${VURO_CURL_ROOT}/include
      INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
      INTERFACE_LINK_LIBRARIES "vuro::ssl;vuro::crypto;ws2_32;crypt32;bcrypt;advapi32;user32;wldap32;normaliz")
  else()
    message(FATAL_ERROR "VURO_OPENSSL_ROOT and VURO_CURL_ROOT must name the MinGW builds of OpenSSL and libcurl "
                        "(run scripts/setup.sh, then source ~/.cache/vuro/env.sh)")
  endif()
else()
  find_package(OpenSSL 3 REQUIRED)
  find_package(CURL REQUIRED)
  add_library(vuro::crypto ALIAS OpenSSL::Crypto)
  add_library(vuro::ssl ALIAS OpenSSL::SSL)
  add_library(vuro::curl ALIAS CURL::libcurl)
endif()
