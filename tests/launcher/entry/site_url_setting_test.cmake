# The configuration's rule for VURO_SITE_URL, case by case (cmake -P). The
# launcher's own check of the compiled-in value (site_url_test.cpp) is run
# over the same table.
include(${CMAKE_CURRENT_LIST_DIR}/../../../cmake/SiteURL.cmake)

set(accepted
  "https://vuro.example"
  "https://vuro.example/"
  "https://www.vuro.example:8443/sitio/noticias?origen=lanzador&v=15#inicio"
  "https://vuro.example/a%20b/(x)!$*,=:@~"
  "https://vuro.example?solo=consulta"
  "https://127.0.0.1:65535/"
  "https://vuro.example/ruta/con@arroba")
set(refused
  "http://vuro.example/"
  "HTTPS://vuro.example/"
  "ftp://vuro.example/"
  "vuro.example"
  "https://"
  "https:///ruta"
  "https://ana@vuro.example/"
  "https://ana:clave@vuro.example/"
  "https://@vuro.example/"
  "https://vuro.example:/"
  "https://vuro.example:0/"
  "https://vuro.example:65536/"
  "https://vuro.example:080/"
  "https://vuro .example/"
  "https://vuro.example/a b"
  "https://vuro.example/%zz"
  "https://vuro.example/%4"
  "https://vuro.example/ñ"
  "https://[::1]/"
  "https://vuro.example/<x>"
  "https://vuro.example/#a#b"
  "https://vuro.example/\t")

set(failures "")
# A semicolon would split the lists above.
vuro_site_url_problem("https://vuro.example/a;b?c;d" problem)
if(problem)
  string(APPEND failures "\n  refused 'https://vuro.example/a;b?c;d': ${problem}")
endif()
foreach(url IN LISTS accepted)
  vuro_site_url_problem("${url}" problem)
  if(problem)
    string(APPEND failures "\n  refused '${url}': ${problem}")
  endif()
endforeach()
foreach(url IN LISTS refused)
  vuro_site_url_problem("${url}" problem)
  if(NOT problem)
    string(APPEND failures "\n  accepted '${url}'")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "VURO_SITE_URL rule:${failures}")
endif()
list(LENGTH accepted na)
list(LENGTH refused nr)
message(STATUS "VURO_SITE_URL rule: ${na} accepted and ${nr} refused as expected")
