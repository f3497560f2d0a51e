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
  # Starting a daemon runs the launch command; finding it needs nothing above support.
  "clients_launch   app/clients/launch      support"
  # Terminal style, colour roles and the progress line; only support below.
  "style            app/style               support"
  # What every tool session keeps for autopilot (notes, the open fork, the edit sweep) and the
  # texts of fork names; the engine that acts on it ranks above the tools.
  "autopilot        app/autopilot           support"
  # Credential rules and machine policy. Below persist: the data directory obeys the policy's pin.
  "guard            app/guard               support"
  # Which shell commands are risky, and the autopilot project file: only the TOML readers' words
  # (guard) below them, so the command line, the proxy and the hook runner can all read them.
  "autopilot_rules  app/autopilot/rules     guard"
  "autopilot_config app/autopilot/config    guard"
  # A git working tree read from its own files, and the follower that watches it for the proxy;
  # the status report lists branches through the reader too.
  "autopilot_git    app/autopilot/git       support"
  "autopilot_follow app/autopilot/follow    autopilot_git"
  # The compiled-in client registry: records, lookups, home directory and paths. Events, the
  # command line and the daemon name clients by its display names; its decoder reports faults
  # in the TOML readers' words (guard), and a client's status command is found on PATH (launch).
  "clients_registry app/clients/registry    guard clients_launch"
  "persist          app/persist             core guard brain_build"
  "upkeep           app/upkeep              persist"
  "board            app/board               upkeep"
  "events           app/events              clients_registry"
  "tools            app/tools               autopilot board events"
  # The autopilot engine acts on live tool sessions; the Brain's summary reads its state view.
  "autopilot_engine app/autopilot/engine    tools"
  "mcp              app/mcp                 tools"
  "cli              app/cli                 board"
  "exec             app/exec                tools cli"
  # The history drawing and result rendering for a person: pure functions of a result and a style.
  # The drawing names writers by the registry's display names; rendering a result reads exec's.
  "history          app/history             clients_registry style"
  "render           app/render              history exec"
  # The Brain reads the store, the sidecar, the board's leases and the connected clients; its
  # opener splits LORIMET_BROWSER like a command line and finds the program on PATH.
  "brain            app/brain               autopilot_engine tools events upkeep board guard cli clients_launch"
  # The daemon's client side: finding, starting and stopping the daemon of a data directory and
  # talking to it. The command line, the proxy and the hook runner use it without the server.
  "daemon_client    app/daemon/client       persist clients_launch"
  # The server. Its tests call it through the client side.
  "daemon           app/daemon              mcp exec brain daemon_client"
  # What a client's hook runs for each tool event: the rules and the project file decide, the
  # daemon client tells the daemon, and a project's check command runs as an acceptance does.
  "autopilot_hook   app/autopilot/hook      daemon_client board autopilot_rules autopilot_config"
  "clients          app/clients             clients_registry style"
  # Registering with the clients (plans, their commands, configuration edits) and the
  # instruction block in a repository's files.
  "clients_init     app/clients/init        clients"
  # What autopilot has in force for a repository: the registry and the clients' hook settings,
  # the project file and the project patterns it skips, the policy, and the state view of a
  # daemon already running (asked through the daemon client, never started). `autopilot
  # status` and `doctor` print it.
  "autopilot_status app/autopilot/status    clients autopilot_config autopilot_rules autopilot_git daemon_client"
  # `lorimet doctor`'s report: the storage facts, the status report, every client's registration
  # and whether it counts as installed (`init`'s rule), the tool count and the page build.
  "doctor           app/doctor              autopilot_status clients_init tools"
  "proxy            app/proxy               daemon_client mcp autopilot_config autopilot_follow"
  # The demo: fake clients through the proxy's upstream session, a private daemon through the
  # client side, the Brain's address and opener. The command line calls it, so it sits below.
  "demo             app/demo                proxy brain style"
  "run              app/run                 demo daemon doctor render autopilot_hook"
  "python           python                  run"
)
