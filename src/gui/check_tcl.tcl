# tclsh check_tcl.tcl FILE: parses a Tk script as Tcl reads it and reports, with line numbers, a command or
# procedure body left incomplete (an unbalanced brace, bracket or quote) and a command called that neither
# Tcl, Tk, the script itself nor the program (rzcal::*) defines. Exit status 1 on any finding.

set tk_commands {
  bell bind bindtags button canvas checkbutton clipboard destroy entry event focus font frame grab grid image
  label labelframe listbox lower menu menubutton message option pack panedwindow place radiobutton raise
  scale scrollbar selection spinbox text tk tk_chooseDirectory tk_getOpenFile tk_getSaveFile tk_messageBox
  tkwait toplevel update winfo wm
}

# The commands of a script as {line command} pairs; a command that never completes is a finding.
proc commands_of {script first_line} {
  set commands {}
  set pending ""
  set start $first_line
  set line $first_line
  foreach text [split $script "\n"] {
    if {$pending eq ""} {
      set start $line
      set trimmed [string trim $text]
      if {$trimmed eq "" || [string index $trimmed 0] eq "#"} {
        incr line
        continue
      }
    }
    append pending $text "\n"
    if {[info complete $pending]} {
      foreach part [split_semicolons $pending] {
        lappend commands $start $part
      }
      set pending ""
    }
    incr line
  }
  if {$pending ne ""} {
    finding $start "command never completes (an unbalanced brace, bracket or quote)"
  }
  return $commands
}

# Commands joined by ";" on one line, split where Tcl would split them.
proc split_semicolons {text} {
  set parts {}
  set current ""
  foreach piece [split $text ";"] {
    append current $piece
    if {[info complete $current]} {
      lappend parts $current
      set current ""
    } else {
      append current ";"
    }
  }
  if {$current ne ""} {lappend parts $current}
  return $parts
}

set findings 0
set reporting 1
proc finding {line message} {
  global file findings reporting
  if {!$reporting} return
  puts stderr "$file:$line: $message"
  incr findings
}

# Every command of the script: its name known, and the scripts it takes (bodies, bindings) checked too.
proc check_script {script first_line} {
  foreach {line command} [commands_of $script $first_line] {
    if {[catch {llength $command}]} continue ;# a command built by substitution: nothing literal to check
    set name [lindex $command 0]
    if {$name eq "" || [string index $name 0] in {$ [ . \{}} continue
    check_name $name $line
    switch -- $name {
      proc {check_script [lindex $command 3] $line}
      if {
        set i 1
        while {$i < [llength $command]} {
          set word [lindex $command $i]
          if {$word in {then else elseif}} {
            incr i
            continue
          }
          # condition, then body
          incr i
          if {$i < [llength $command]} {check_script [lindex $command $i] $line}
          incr i
          if {[lindex $command $i] eq "else"} {
            check_script [lindex $command [expr {$i + 1}]] $line
            break
          }
        }
      }
      foreach - while - catch - time {
        set index [expr {$name eq "catch" || $name eq "time" ? 1 : [llength $command] - 1}]
        check_script [lindex $command $index] $line
      }
      for {check_script [lindex $command 4] $line}
      bind {
        if {[llength $command] == 4} {check_script [lindex $command 3] $line}
      }
    }
  }
}

proc check_name {name line} {
  global known
  if {[string match rzcal::* $name] || [string match ttk::* $name]} return
  if {[dict exists $known $name]} return
  finding $line "\"$name\" is no command of Tcl, Tk or this script"
}

set file [lindex $argv 0]
set channel [open $file]
fconfigure $channel -encoding utf-8
set script [read $channel]
close $channel

# The script's own procedures, wherever they are defined, and the interpreter's and Tk's commands.
set known [dict create]
foreach command [info commands] {dict set known $command 1}
foreach command [info commands ::tcl::*] {dict set known $command 1}
foreach command $tk_commands {dict set known $command 1}
set reporting 0
foreach {line command} [commands_of $script 1] {
  if {![catch {lindex $command 0} name] && $name eq "proc"} {dict set known [lindex $command 1] 1}
}
set reporting 1
check_script $script 1
if {$findings > 0} {
  puts stderr "$findings finding(s)"
  exit 1
}
puts "[file tail $file]: every command complete and known"
