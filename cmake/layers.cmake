# The rank table: every library of the project, lowest first, with the folder it is built from,
# the libraries it uses directly and, after "|", what it holds (the README's layout list is made
# from this table by scripts/check_layers.py --write). A library may include the headers of what
# it uses and of what those use in turn, never anything else: nothing above it, nothing beside
# it. The build links each library to its "uses"; scripts/check_layers.py refuses any #include
# the table does not allow, a source folder that is neither a library nor a part below, and a
# namespace that is not its folder's (`lorimet::<folder>`). A folder nested in another library's
# folder is its own library exactly when it has a row here.
#
#   name            folder                  uses
set(LORIMET_LAYERS
  "support          support                 -  | helpers every layer shares, compiled-in assets (app/assets/), version"
  "core             core                    support  | the storage engine"
  # Credential rules, machine policy and the TOML readers' words. Below persist: the data
  # directory obeys the policy's pin.
  "guard            app/guard               support  | credential rules, machine policy"
  # The endpoint record names the Brain page's build, so a browser can tell a stale page; hashing
  # the compiled-in page needs nothing above support, so that piece sits down here.
  "brain_page       app/brain_page          support  | the Brain page's compiled-in documents and the build they make"
  # Starting a daemon runs the launch command; finding it needs nothing above support.
  "launch           app/launch              support  | the launch command: the program and arguments that start Lorimet"
  # Terminal style, colour roles and the progress line; only support below.
  "style            app/style               support  | terminal style, colour roles, the progress line"
  # What every tool session keeps for autopilot (notes, the open fork, the edit sweep) and the
  # texts of fork names; the engine that acts on it ranks above the tools.
  "autopilot        app/autopilot           support  | what a tool session keeps for autopilot, fork names"
  # Which shell commands are risky, and the autopilot project file: only the TOML readers' words
  # (guard) below them, so the command line, the proxy and the hook runner can all read them.
  "autopilot_rules  app/autopilot/rules     guard  | risky-command rules"
  "autopilot_config app/autopilot/config    guard  | the project file lorimet-autopilot.toml"
  # A git working tree read from its own files, and the follower that watches it for the proxy;
  # the status report lists branches through the reader too.
  "autopilot_git    app/autopilot/git       support  | a git repository read from its own files"
  "autopilot_follow app/autopilot/follow    autopilot_git  | the proxy's git follower"
  # The compiled-in client registry: records, lookups, home directory and paths. Events, the
  # command line and the daemon name clients by its display names; its decoder reports faults
  # in the TOML readers' words (guard), and a client's status command is found on PATH (launch).
  "registry         app/registry            guard launch  | the known MCP clients, their files and names"
  "persist          app/persist             core guard brain_page  | log, snapshot, lock and endpoint, the store"
  "upkeep           app/upkeep              persist  | facts, lessons, flags, word search, maintenance"
  "board            app/board               upkeep  | the task board"
  "events           app/events              registry  | the event bus"
  # The history drawing: a pure function of a log and a style; it names writers by the
  # registry's display names.
  "history          app/history             registry style  | the history drawing"
  "tools            app/tools               autopilot board events  | the memory tools, their session, the shared state, the live sessions"
  # The autopilot engine acts on live tool sessions; the Brain's summary reads its state view.
  "autopilot_engine app/autopilot_engine    tools  | the autopilot engine behind /autopilot"
  "mcp              app/mcp                 tools  | the MCP server: JSON-RPC, prompts, stdio"
  "cli              app/cli                 board  | the command-line grammar, help, completions, wire form"
  "exec             app/exec                tools cli  | commands run on a store"
  # Result rendering for a person: pure functions of a result and a style; it reads exec's
  # results.
  "render           app/render              history exec  | results and events rendered for a person"
  # The Brain reads the store, the sidecar, the board's leases and the connected clients; its
  # opener splits LORIMET_BROWSER like a command line and finds the program on PATH.
  "brain            app/brain               autopilot_engine tools events upkeep board guard cli launch  | the Brain's data routes and its opener"
  # The daemon's client side: finding, starting and stopping the daemon of a data directory and
  # talking to it. The command line, the proxy and the hook runner use it without the server.
  "daemon_client    app/daemon/client       persist launch  | find, start, stop and call a daemon"
  # The server. Its tests call it through the client side.
  "daemon           app/daemon              mcp exec brain daemon_client  | the HTTP daemon"
  # What a client's hook runs for each tool event: the rules and the project file decide, the
  # daemon client tells the daemon, and a project's check command runs as an acceptance does;
  # the registry names the variable in which the client hands over the project's directory.
  "autopilot_hook   app/autopilot_hook      daemon_client board autopilot_rules autopilot_config registry  | what a client's hook runs for each tool event"
  "clients          app/clients             registry style  | registration status, the client files' edits and hooks"
  # Registering with the clients (plans, their commands, configuration edits), the instruction
  # block in a repository's files, and what `init --project` plans and writes in a repository
  # (with autopilot, its project file too).
  "clients_init     app/clients/init        clients autopilot_config  | `init`: registration plans, the instruction block"
  # What autopilot has in force for a repository: the registry and the clients' hook settings,
  # the project file, the policy, and the state view of a daemon already running (asked through
  # the daemon client, never started). `autopilot status` and `doctor` print it.
  "autopilot_status app/autopilot_status    clients autopilot_config autopilot_rules autopilot_git daemon_client  | what autopilot has in force for a repository"
  # `lorimet doctor`'s report: the storage facts, the status report, every client's registration
  # and whether it counts as installed (`init`'s rule), the tool count and the page build.
  "doctor           app/doctor              autopilot_status clients_init tools  | `lorimet doctor`'s findings and reports"
  "proxy            app/proxy               daemon_client mcp autopilot_config autopilot_follow  | the stdio proxy `lorimet mcp`"
  # The demo: fake clients through the proxy's upstream session, a private daemon through the
  # client side, the Brain's address and opener. The command line calls it, so it sits below.
  "demo             app/demo                proxy brain style  | `lorimet demo`: the fake clients, the script"
  "run              app/run                 demo daemon doctor render autopilot_hook  | the `lorimet` command"
  "python           python                  run  | the `_lorimet` extension module (stable ABI, CPython 3.11+)"
)

# Folders nested in a library's folder that are part of that library, not libraries of their
# own: the folder, the library, and after "|" what it holds.
set(LORIMET_PARTS
  "app/board/plans        board     | plan files, their checks and templates, acceptance runs"
  "app/upkeep/sidecar     upkeep    | the sidecar file of per-project statistics and records"
  "app/brain/graph        brain     | the memory graph and its layout"
  "app/brain/summary      brain     | summary, attention, entry, search and diff"
  "app/brain/export       brain     | the self-contained export"
  "app/clients/edit       clients   | entries planned into JSON, JSONC and TOML files"
  "app/clients/hooks      clients   | autopilot's hook groups in a client's settings"
  "app/clients/writer     clients   | the one writer of other programs' files"
)
