# Sourced by the scripts that run Windows programs under Wine: boot_wine_prefix <directory> makes a fresh
# prefix there and exports what every later Wine process of the script needs. One persistent server for
# the whole run, started before any Wine process, no display, and no Mono or Gecko installers. The prefix
# is created with every standard stream on the null device: Wine's background processes would otherwise
# hold the caller's output pipe (CTest's) open and slow every test down.
boot_wine_prefix() {
    export WINEPREFIX="$1" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    unset DISPLAY WAYLAND_DISPLAY
    mkdir -p "$WINEPREFIX"
    wineserver -p
    wine wineboot --init </dev/null >/dev/null 2>&1
}
