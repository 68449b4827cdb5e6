# The agent-browser helper program, from the pinned npm package that scripts/install-deps
# fetches, checks and unpacks; the build and the install carry it in the resources tree.
set(NRV_AGENT_BROWSER_VERSION 0.41.2)
if(DEFINED ENV{NRV_DEPS_DIR})
  set(nrv_default_deps "$ENV{NRV_DEPS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(nrv_default_deps "$ENV{XDG_CACHE_HOME}/norvessa-deps")
else()
  set(nrv_default_deps "$ENV{HOME}/.cache/norvessa-deps")
endif()
set(NRV_AGENT_BROWSER_DIR "${nrv_default_deps}/agent-browser-${NRV_AGENT_BROWSER_VERSION}"
    CACHE PATH "The unpacked agent-browser npm package (scripts/install-deps puts it there)")
set(NRV_AGENT_BROWSER_PROGRAM "${NRV_AGENT_BROWSER_DIR}/package/bin/agent-browser-linux-x64")
if(NOT EXISTS "${NRV_AGENT_BROWSER_PROGRAM}")
  message(FATAL_ERROR
          "The agent-browser helper ${NRV_AGENT_BROWSER_VERSION} is missing: no "
          "${NRV_AGENT_BROWSER_PROGRAM}. Run scripts/install-deps (or set NRV_AGENT_BROWSER_DIR "
          "to the unpacked package).")
endif()
nrv_resource_file("${NRV_AGENT_BROWSER_PROGRAM}" agent-browser agent-browser)
set(NRV_AGENT_BROWSER_BUILT "${NRV_RESOURCES_BUILD_DIR}/bin/agent-browser/agent-browser")
