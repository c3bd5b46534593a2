# Fixed addresses of the maker's services. They are settings of the build, not of the user:
# a distributor points them at their own servers with -D on the cmake command line.
set(VELMORA_WEBSITE_URL "https://velmora.app" CACHE STRING
    "The maker's web site (account server, server API, account gateway)")
set(VELMORA_GATEWAY_BASE_URL "https://gateway.velmora.app" CACHE STRING
    "The maker's routing gateway for providers other than openai (scheme and host)")
set(VELMORA_REQUEST_PROXY_HOST "proxy.velmora.app" CACHE STRING
    "Host of the maker's request proxy, which fetches the URL in its \"url\" query item (release checks)")
set(VELMORA_OPENAI_BASE_URL "https://api.openai.com/v1" CACHE STRING
    "Default base URL of provider openai")

set(VELMORA_SOCIAL_URL "https://x.com/velmora_app" CACHE STRING
    "The maker's page on a social network, opened from the tray menu")
set(VELMORA_FEEDBACK_EMAIL "feedback@velmora.app" CACHE STRING
    "The maker's feedback mailbox, opened from the tray menu as a mailto: link")

set(VELMORA_GATEWAY_ERROR_CODE_HEADER "x-velmora-error-code" CACHE STRING
    "Response header in which the maker's gateway may carry an error code (matched without regard to case)")
configure_file(${PROJECT_SOURCE_DIR}/Platform/Foundation/BuildSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/velmora/BuildSettings.h @ONLY)
