using namespace System.Management.Automation
using namespace System.Management.Automation.Language

Register-ArgumentCompleter -Native -CommandName 'tst' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @($commandAst.CommandElements |
        Where-Object { $_.Extent.StartOffset -lt $cursorPosition } |
        ForEach-Object { $_.ToString() })
    if ($wordToComplete -ne '' -and $words.Count -gt 0) {
        $words = @($words | Select-Object -First ($words.Count - 1))
    }
    $node = 'n0'
    $pos = 0
    $skip = $false
    $dashdash = $false
    $opt = ''
    for ($i = 1; $i -lt $words.Count; $i++) {
        $w = $words[$i]
        if ($skip) { $skip = $false; continue }
        if ($dashdash) { $pos++; continue }
        $key = $node + ':' + $w
        $next = switch -CaseSensitive -Exact ($key) {
            'n0:pick' { 'n1' }
            'n0:secret' { 'n2' }
            'n0:task' { 'n3' }
            'n3:add' { 'n4' }
            default { '' }
        }
        if ($next -ne '') { $node = $next; $pos = 0; continue }
        $takesValue = switch -CaseSensitive -Exact ($key) {
            'n0:--branch' { $true }
            'n0:-b' { $true }
            'n0:--mode' { $true }
            'n1:--hidden-opt' { $true }
            'n1:--branch' { $true }
            'n1:-b' { $true }
            'n1:--mode' { $true }
            'n2:--branch' { $true }
            'n2:-b' { $true }
            'n2:--mode' { $true }
            'n3:--namespace' { $true }
            'n3:--branch' { $true }
            'n3:-b' { $true }
            'n3:--mode' { $true }
            'n4:--namespace' { $true }
            'n4:--branch' { $true }
            'n4:-b' { $true }
            'n4:--mode' { $true }
            default { $false }
        }
        if ($takesValue) { $skip = $true; $opt = $w; continue }
        if ($w -eq '--') { $dashdash = $true }
        elseif (-not $w.StartsWith('-') -or $w -eq '-') { $pos++ }
    }
    $completions = @()
    if ($skip) {
        $completions = @(switch -CaseSensitive -Exact ($node + ':' + $opt) {
            'n0:--mode' {
                [CompletionResult]::new('fast', 'fast', [CompletionResultType]::ParameterValue, 'fast')
                [CompletionResult]::new('slow', 'slow', [CompletionResultType]::ParameterValue, 'slow')
                [CompletionResult]::new('it''s', 'it''s', [CompletionResultType]::ParameterValue, 'it''s')
                [CompletionResult]::new('$(touch marker)', '$(touch marker)', [CompletionResultType]::ParameterValue, '$(touch marker)')
            }
            'n1:--mode' {
                [CompletionResult]::new('fast', 'fast', [CompletionResultType]::ParameterValue, 'fast')
                [CompletionResult]::new('slow', 'slow', [CompletionResultType]::ParameterValue, 'slow')
                [CompletionResult]::new('it''s', 'it''s', [CompletionResultType]::ParameterValue, 'it''s')
                [CompletionResult]::new('$(touch marker)', '$(touch marker)', [CompletionResultType]::ParameterValue, '$(touch marker)')
            }
            'n2:--mode' {
                [CompletionResult]::new('fast', 'fast', [CompletionResultType]::ParameterValue, 'fast')
                [CompletionResult]::new('slow', 'slow', [CompletionResultType]::ParameterValue, 'slow')
                [CompletionResult]::new('it''s', 'it''s', [CompletionResultType]::ParameterValue, 'it''s')
                [CompletionResult]::new('$(touch marker)', '$(touch marker)', [CompletionResultType]::ParameterValue, '$(touch marker)')
            }
            'n3:--mode' {
                [CompletionResult]::new('fast', 'fast', [CompletionResultType]::ParameterValue, 'fast')
                [CompletionResult]::new('slow', 'slow', [CompletionResultType]::ParameterValue, 'slow')
                [CompletionResult]::new('it''s', 'it''s', [CompletionResultType]::ParameterValue, 'it''s')
                [CompletionResult]::new('$(touch marker)', '$(touch marker)', [CompletionResultType]::ParameterValue, '$(touch marker)')
            }
            'n4:--mode' {
                [CompletionResult]::new('fast', 'fast', [CompletionResultType]::ParameterValue, 'fast')
                [CompletionResult]::new('slow', 'slow', [CompletionResultType]::ParameterValue, 'slow')
                [CompletionResult]::new('it''s', 'it''s', [CompletionResultType]::ParameterValue, 'it''s')
                [CompletionResult]::new('$(touch marker)', '$(touch marker)', [CompletionResultType]::ParameterValue, '$(touch marker)')
            }
        })
    } elseif ($wordToComplete.StartsWith('-') -and -not $dashdash) {
        $completions = @(switch -CaseSensitive -Exact ($node) {
            'n0' {
                [CompletionResult]::new('--branch', '--branch', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('-b', '-b', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--mode', '--mode', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Print version')
                [CompletionResult]::new('-V', '-V', [CompletionResultType]::ParameterName, 'Print version')
            }
            'n1' {
                [CompletionResult]::new('--branch', '--branch', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('-b', '-b', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--mode', '--mode', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Print version')
                [CompletionResult]::new('-V', '-V', [CompletionResultType]::ParameterName, 'Print version')
            }
            'n2' {
                [CompletionResult]::new('--branch', '--branch', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('-b', '-b', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--mode', '--mode', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Print version')
                [CompletionResult]::new('-V', '-V', [CompletionResultType]::ParameterName, 'Print version')
            }
            'n3' {
                [CompletionResult]::new('--namespace', '--namespace', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--branch', '--branch', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('-b', '-b', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--mode', '--mode', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Print version')
                [CompletionResult]::new('-V', '-V', [CompletionResultType]::ParameterName, 'Print version')
            }
            'n4' {
                [CompletionResult]::new('--namespace', '--namespace', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--branch', '--branch', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('-b', '-b', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--json', '--json', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--mode', '--mode', [CompletionResultType]::ParameterName, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                [CompletionResult]::new('--help', '--help', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('-h', '-h', [CompletionResultType]::ParameterName, 'Print help')
                [CompletionResult]::new('--version', '--version', [CompletionResultType]::ParameterName, 'Print version')
                [CompletionResult]::new('-V', '-V', [CompletionResultType]::ParameterName, 'Print version')
            }
        })
    } else {
        if (-not $dashdash) {
            $completions = @(switch -CaseSensitive -Exact ($node) {
                'n0' {
                    [CompletionResult]::new('pick', 'pick', [CompletionResultType]::ParameterValue, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                    [CompletionResult]::new('task', 'task', [CompletionResultType]::ParameterValue, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                    [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
                }
                'n3' {
                    [CompletionResult]::new('add', 'add', [CompletionResultType]::ParameterValue, 'Print `touch marker` and $(touch marker) and '' and " and ${fpath[1]} and \ and % and ‘‘x’’')
                    [CompletionResult]::new('help', 'help', [CompletionResultType]::ParameterValue, 'Print this message or the help of the given subcommand(s)')
                }
            })
        }
        $completions += @(switch -CaseSensitive -Exact ($node + ':' + $pos) {
            'n1:0' {
                [CompletionResult]::new('bash', 'bash', [CompletionResultType]::ParameterValue, 'bash')
                [CompletionResult]::new('zsh', 'zsh', [CompletionResultType]::ParameterValue, 'zsh')
                [CompletionResult]::new('fish', 'fish', [CompletionResultType]::ParameterValue, 'fish')
            }
        })
    }
    $completions | Where-Object { $_.CompletionText.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } |
        Sort-Object -Property ListItemText
}
