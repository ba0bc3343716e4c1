# The rule for VURO_SITE_URL, the web site the page's "Sitio web" button opens
# with the shell: an "https://" address with a host name (letters, digits,
# "-", "." and "_"), an optional port 1 to 65535 and an optional path, query
# and fragment in the URL grammar the update engine parses (no white space,
# control or non-ASCII characters, every "%" followed by two hexadecimal
# digits). No user information: "https://name@host/" shows the player one
# host and opens another. launcher/entry/build_settings_site.cpp checks the
# compiled-in value with the same rule.

# vuro_site_url_problem(VALUE OUT): OUT is empty when VALUE may be used, else
# why not.
function(vuro_site_url_problem value out)
  set(pchar "-A-Za-z0-9._~!$&'()*+,;=:@%")
  set(re "^https://[-A-Za-z0-9._]+(:[0-9]+)?(/[${pchar}/]*)?([?][${pchar}/?]*)?(#[${pchar}/?]*)?$")
  set(problem "")
  if(NOT value MATCHES "^https://")
    set(problem "it must start with https://")
  elseif(value MATCHES "^https://[^/?#]*@")
    set(problem "it must not carry user information (name@ or name:password@)")
  elseif(NOT value MATCHES "${re}")
    set(problem "it must be https://host[:port][/path][?query][#fragment] without spaces, control or non-ASCII characters")
  else()
    string(REGEX REPLACE "%[0-9A-Fa-f][0-9A-Fa-f]" "" unescaped "${value}")
    if(unescaped MATCHES "%")
      set(problem "every % must start an escape of two hexadecimal digits")
    elseif(value MATCHES "^https://[^/?#:]*:([0-9]*)")
      set(port "${CMAKE_MATCH_1}")
      string(LENGTH "${port}" len)
      if(len GREATER 5 OR port MATCHES "^0" OR port GREATER 65535)
        set(problem "its port must be 1 to 65535")
      endif()
    endif()
  endif()
  set(${out} "${problem}" PARENT_SCOPE)
endfunction()
