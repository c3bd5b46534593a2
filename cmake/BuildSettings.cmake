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
set(VELMORA_CHAT_CHANNEL_URL "https://t.me/velmora_app" CACHE STRING
    "The maker's chat channel, one of the maker's links")

set(VELMORA_GATEWAY_ERROR_CODE_HEADER "x-velmora-error-code" CACHE STRING
    "Response header in which the maker's gateway may carry an error code (matched without regard to case)")
# The updater. The release API is the code-hosting service's REST API (the request proxy fetches it);
# the public keys are base64 raw Ed25519 keys, one or two, separated by ";". No key: no update is
# ever accepted, so only builds made for distribution carry them.
set(VELMORA_RELEASES_API_URL "https://api.github.com" CACHE STRING
    "Scheme and host of the code-hosting REST API that lists the releases")
set(VELMORA_UPDATE_PUBLIC_KEYS "" CACHE STRING
    "Ed25519 public keys (base64, ';'-separated) whose signatures the updater accepts")
set(VELMORA_BUNDLE_ID "app.velmora.Velmora" CACHE STRING "Identifier of the application folder's bundle.json")
configure_file(${PROJECT_SOURCE_DIR}/Platform/Foundation/BuildSettings.h.in
               ${PROJECT_BINARY_DIR}/generated/velmora/BuildSettings.h @ONLY)
