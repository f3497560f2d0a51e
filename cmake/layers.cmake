# The rank table: every library of the project, lowest first, with the folder it is built from
# and the libraries it uses directly. A library may include the headers of what it uses and of
# what those use in turn, never anything else: nothing above it, nothing beside it. The build
# links each library to its "uses"; scripts/check_layers.py refuses any #include the table does
# not allow. A folder nested in another library's folder is its own library.
#
#   name            folder                  uses
set(LORIMET_LAYERS
  "support          support                 -"
  "core             core                    support"
  # The endpoint record names the Brain page's build, so a browser can tell a stale page; hashing
  # the compiled-in page needs nothing above support, so that piece sits down here.
  "brain_build      app/brain/build         support"
  # Events, tools and the command line name clients by their display names; the compiled-in client
  # table needs nothing above support.
  "clients_table    app/clients/table       support"
  # Starting a daemon runs the launch command; finding it needs nothing above support.
  "clients_launch   app/clients/launch      support"
  # Terminal style, colour roles and the progress line; only support below.
  "style            app/style               support"
  # Credential rules and machine policy. Below persist: the data directory obeys the policy's pin.
  "guard            app/guard               support"
  "persist          app/persist             core guard brain_build"
  "upkeep           app/upkeep              persist"
  "board            app/board               upkeep"
  "events           app/events              clients_table"
  # Autopilot's daemon side (the session directory); its hook runner sits above the daemon client.
  "autopilot        app/autopilot           board events"
  "tools            app/tools               autopilot"
  "mcp              app/mcp                 tools"
  "cli              app/cli                 board"
  "exec             app/exec                tools cli"
  # The history drawing and result rendering for a person: pure functions of a result and a style.
  "history          app/history             exec style"
  "render           app/render              history"
  "brain            app/brain               tools"
  # The daemon's client side: finding, starting and stopping the daemon of a data directory and
  # talking to it. The command line, the proxy and the hook runner use it without the server.
  "daemon_client    app/daemon/client       persist clients_launch"
  # The server. Its tests call it through the client side.
  "daemon           app/daemon              mcp exec brain daemon_client"
  "clients          app/clients             daemon clients_launch"
  "proxy            app/proxy               daemon_client mcp"
  "run              app/run                 proxy daemon clients render"
  "demo             app/demo                run"
  "python           python                  demo"
)
