# The main window's layout and option logic. C++ gives it the commands rzcal::* (the handlers behind the
# buttons, the table's first cells) before it runs; the build embeds this file in the executable.

# Option values and their start values; the run reads them, and only these handlers change them.
set image_type 1
set channel_num 3
set radiation_f 0
set SIF_out 1
set secrect_flag 0
set secrect_count 0
set select_mode 1
set band_number 1
set all_band_number 0
set radiation_number 0
set SIF_number 1
set table_enable 1
set edit_entry {}
set active_save_func {}

# The diagnostic trigger: the grave accent, typed or in its full-width form.
set trigger_characters [list "`" "\uFF40"]
set help_glyph "?"

set song {宋体 10}
# Tk window names cannot start with a capital, so the SIF widgets are .sif_number_button and .sif_warn.
set panel_buttons {.ground_gray_button .ground_gray_area_button .fly_gray_button .fly_gray_area_button}
set interactive_widgets [list .rb1 .rb2 \
    .tif_input_label .tif_input_entry .tif_input_button \
    .tif_output_label .tif_output_entry .tif_output_button \
    .band_number_button .all_band_number_button .radiation_number_button .sif_number_button \
    {*}$panel_buttons .start_button]

wm title . "Rad_Calibration_RZ300"
wm resizable . 0 0
wm geometry . [format "704x504+%d+%d" \
    [expr {([winfo screenwidth .] - 704) / 2}] [expr {([winfo screenheight .] - 504) / 3}]]

ttk::style theme use clam
# The grid lines laid over the table expect headings 24 pixels high; the CJK face's taller lines would
# otherwise push every row 4 pixels below its line.
ttk::style configure Custom.Treeview -font {TimeNewRoman 10}
ttk::style configure Custom.Treeview.Heading -background "#f0f0f0" -foreground black -borderwidth 1 -font $song \
    -padding {3 1}
ttk::style map Custom.Treeview.Heading -background {active "#f0f0f0"}
ttk::style configure Custom.Disabled.Treeview -background "#cccccc" -fieldbackground "#cccccc" -font {TimeNewRoman 10}
ttk::style configure Custom.Disabled.Treeview.Heading -background "#cccccc" -font $song -foreground "#808080" \
    -padding {3 1}
ttk::style map Custom.Disabled.Treeview.Heading -background {active "#cccccc"}

radiobutton .rb1 -text "原始DN值影像目录" -variable select_mode -value 1 -font $song -command image_checkbutton
radiobutton .rb2 -text "辐亮度影像目录" -variable select_mode -value 2 -font $song -command image_checkbutton
place .rb1 -x 180 -y 10
place .rb2 -x 400 -y 10

foreach {name text y command} {
    input "原始影像文件" 40 rzcal::select_input_folder
    output "输出影像文件" 70 rzcal::select_output_folder} {
  label .tif_${name}_label -text $text -padx 10 -pady 2 -font $song
  entry .tif_${name}_entry -bd 1.5 -bg white -justify center -font $song
  button .tif_${name}_button -text ". . ." -padx 10 -pady 0.1 -font {Arial 8 bold} -command $command
  place .tif_${name}_label -x 10 -y $y
  place .tif_${name}_entry -x 130 -y $y -width 490 -height 23
  place .tif_${name}_button -x 630 -y $y
}

checkbutton .band_number_button -text "三波段产品" -variable band_number -font $song -command band_checkbutton
checkbutton .all_band_number_button -text "八波段产品" -variable all_band_number -font $song \
    -command all_band_checkbutton
checkbutton .radiation_number_button -text "辐射定标产品" -variable radiation_number -font $song \
    -command radiation_checkbutton
checkbutton .sif_number_button -text "SIF影像产品" -variable SIF_number -font $song -command SIF_checkbutton
place .band_number_button -x 20 -y 110
place .all_band_number_button -x 170 -y 110
place .radiation_number_button -x 320 -y 110
place .sif_number_button -x 490 -y 110

ttk::label .radiation_warn -text $help_glyph -font {Arial 5} -style Circle.TLabel \
    -background lightgray -foreground black -relief solid
ttk::label .sif_warn -text $help_glyph -font {Arial 5} -style Circle.TLabel \
    -background lightgray -foreground black -relief solid
place .radiation_warn -x 426 -y 112
place .sif_warn -x 592 -y 112

canvas .canvas -width 330 -height 278
.canvas create rectangle 3 3 330 278 -outline gray -width 0.5
place .canvas -x 20 -y 145

foreach {widget text x y command} {
    .ground_gray_button "添加地面灰板影像" 35 160 rzcal::add_ground_panel_images
    .ground_gray_area_button "选取地面灰板范围" 195 160 rzcal::mark_ground_panels
    .fly_gray_button "添加空中灰板影像" 35 195 rzcal::add_airborne_panel_images
    .fly_gray_area_button "选取空中灰板范围" 195 195 rzcal::mark_airborne_panels} {
  button $widget -text $text -padx 8 -pady 2 -font $song -command $command
  place $widget -x $x -y $y
}

ttk::treeview .tree -columns {band gray1 gray2} -show {tree headings} -style Custom.Treeview
.tree column #0 -width 0 -stretch 0
.tree column band -width 20 -anchor center
.tree column gray1 -width 60 -anchor center
.tree column gray2 -width 60 -anchor center
.tree heading band -text "波段" -anchor center
.tree heading gray1 -text "灰板1反射率" -anchor center
.tree heading gray2 -text "灰板2反射率" -anchor center
foreach row [rzcal::reflectance_cells] {
  .tree insert {} end -values $row
}
place .tree -x 25 -y 230 -width 323 -height 190

# Grid lines over the table's cells.
set separator 0
foreach y {275 295 315 335 355 375 395} {
  set line .separator[incr separator]
  canvas $line -width 321 -height 0.5 -bd 0 -highlightthickness 0
  $line create line 0 0 321 0 -fill gray -width 0.5
  place $line -x 26 -y $y
}
foreach x {107 227} {
  set line .separator[incr separator]
  canvas $line -width 0.5 -height 162 -bd 0 -highlightthickness 0
  $line create line 0 0 0 162 -fill gray -width 0.5
  place $line -x $x -y 257
}

text .result_text -width 43 -height 21 -wrap word -yscrollcommand {.result_scroll set}
scrollbar .result_scroll -orient vertical -command {.result_text yview}
# Twenty-one lines of this platform's fixed font would run over the progress bar and the exit button;
# the pane keeps the height it was laid out with, ending above the bar, and long lines wrap inside it.
place .result_text -x 360 -y 148 -width 313 -height 288
place .result_scroll -x 673 -y 148 -width 14 -height 288

ttk::progressbar .progressbarOne -orient horizontal -mode determinate -maximum 100 -value 0 -length 645
place .progressbarOne -x 22 -y 440
label .progressbar_label -text "0%" -font {Arial 8} -fg black -bg [. cget -background]
place .progressbar_label -x 340 -y 440
# The stage, the items done of its total and the time left, under the bar's left end.
label .progress_detail -text "" -font {Arial 8} -fg "#404040" -bg [. cget -background] -anchor w
place .progress_detail -x 22 -y 462 -width 200

button .start_button -text "处理" -padx 10 -pady 2 -font $song -state normal -command rzcal::start_run
button .end_button -text "退出" -padx 10 -pady 2 -font $song -state normal -command exit_program
place .start_button -x 230 -y 470
place .end_button -x 420 -y 470

proc set_table_enable {enable} {
  global table_enable edit_entry active_save_func
  set table_enable $enable
  if {$enable} {
    .tree configure -style Custom.Treeview -selectmode extended
  } else {
    # The disabled state alone does not stop selection in the treeview.
    .tree configure -style Custom.Disabled.Treeview -selectmode none
    .tree selection set {}
    if {$edit_entry ne {}} {
      catch {destroy $edit_entry}
      set edit_entry {}
      set active_save_func {}
    }
  }
  update idletasks
}

# The panel buttons and the table are usable exactly when reflectance or SIF products are wanted.
proc apply_panel_rule {} {
  global radiation_f SIF_out panel_buttons
  set wanted [expr {$radiation_f == 1 || $SIF_out == 1}]
  foreach button $panel_buttons {
    $button configure -state [expr {$wanted ? "normal" : "disabled"}]
  }
  set_table_enable $wanted
}

# The two band boxes are one choice, so exactly one of them is ticked: `three` true for 3-band products.
proc choose_band_count {three} {
  global band_number all_band_number channel_num
  set band_number $three
  set all_band_number [expr {!$three}]
  set changed [expr {$channel_num != ($three ? 3 : 5)}]
  set channel_num [expr {$three ? 3 : 5}]
  apply_panel_rule
  # The pane says which products the next run makes once the choice changed.
  if {$changed} {
    set text [expr {$three ? [rzcal::tr "Products of 3 bands (the narrowband cameras)"]
                           : [rzcal::tr "Products of 8 bands (all five cameras)"]}]
    .result_text insert end "-> $text\n"
    .result_text see end
  }
}

proc band_checkbutton {} {
  choose_band_count $::band_number
}

proc all_band_checkbutton {} {
  choose_band_count [expr {!$::all_band_number}]
}

# A product box: the option takes the box's value.
proc take_product_box {option box} {
  upvar #0 $option value $box ticked
  set value $ticked
  apply_panel_rule
}

proc radiation_checkbutton {} {
  take_product_box radiation_f radiation_number
}

proc SIF_checkbutton {} {
  take_product_box SIF_out SIF_number
}

proc image_checkbutton {} {
  global select_mode image_type SIF_out SIF_number radiation_f radiation_number panel_buttons
  if {$select_mode == 1} {
    set image_type 1
    set SIF_number 1
    .sif_number_button configure -state normal
    set SIF_out 1
    foreach button $panel_buttons {
      $button configure -state normal
    }
    set_table_enable 1
  } else {
    set image_type 2
    set radiation_f 1
    set radiation_number 1
    set SIF_out 0
    set SIF_number 0
    .sif_number_button configure -state disabled
    apply_panel_rule
  }
}

# Returns the states to give back: a list of widget, state pairs in the order of interactive_widgets.
proc disable_widgets {} {
  global interactive_widgets running
  set running 1
  set widget_states {}
  foreach widget $interactive_widgets {
    lappend widget_states $widget [$widget cget -state]
    $widget configure -state disabled
  }
  set_table_enable 0
  update idletasks
  return $widget_states
}

proc enable_widgets {widget_states} {
  global radiation_f SIF_out running
  foreach {widget state} $widget_states {
    # The button pressed to start the run was "active" under the pointer; given back so, it would stay
    # active until the pointer passed over it again.
    if {$state eq "active"} {set state normal}
    $widget configure -state $state
  }
  set_table_enable [expr {$radiation_f == 1 || $SIF_out == 1}]
  set running 0
}
set running 0

# The cell editor of the reflectance table. Every left press in the window passes here first; the
# editor is an entry laid over the cell, committed on Return, on focus loss or on a press in another cell.
proc on_tree_mouse_down {X Y} {
  global table_enable edit_entry active_save_func
  if {!$table_enable} {
    leave_table
    return
  }
  set x [expr {$X - [winfo rootx .tree]}]
  set y [expr {$Y - [winfo rooty .tree]}]
  set region [.tree identify region $x $y]
  # Taking the focus away commits an open editor.
  if {$region in {nothing heading separator}} leave_table
  if {$region ne "cell"} return
  if {$active_save_func ne {}} save_edit
  set row [.tree identify row $x $y]
  if {$row eq {}} return
  set column [.tree identify column $x $y]
  set column_index [expr {[string range $column 1 end] - 1}]
  if {$column_index < 1} return
  set box [.tree bbox $row $column]
  if {$box eq {}} return
  lassign $box box_x box_y box_width box_height
  # A fresh name per editor, so a late event of a destroyed one never reaches its successor.
  set entry .edit_entry[incr ::edit_serial]
  entry $entry -bd 1 -justify center -font {TimeNewRoman 10}
  place $entry -x [expr {[winfo x .tree] + $box_x}] -y [expr {[winfo y .tree] + $box_y}] \
      -width $box_width -height $box_height
  $entry insert 0 [.tree set $row $column]
  $entry selection range 0 end
  focus $entry
  set edit_entry $entry
  set active_save_func [list commit_cell $entry $row $column_index]
  bind $entry <Return> save_edit
  bind $entry <FocusOut> save_edit
}
set edit_serial 0

proc leave_table {} {
  .tree selection set {}
  .tree focus {}
  update idletasks
  focus .
}

proc save_edit {args} {
  global active_save_func
  if {$active_save_func ne {}} {
    {*}$active_save_func
  }
}

proc commit_cell {entry row column_index} {
  global edit_entry active_save_func
  if {$edit_entry ne $entry} return
  set text [$entry get]
  .tree set $row [lindex {band gray1 gray2} $column_index] $text
  rzcal::commit_reflectance $column_index [.tree index $row] $text
  set edit_entry {}
  set active_save_func {}
  catch {destroy $entry}
}

# Headings and, when given, the cells of the eight rows (band, gray1, gray2 each).
proc show_reflectance_table {gray1_heading gray2_heading {rows {}}} {
  .tree heading gray1 -text $gray1_heading
  .tree heading gray2 -text $gray2_heading
  if {$rows eq {}} return
  foreach item [.tree children {}] row $rows {
    .tree item $item -values $row
  }
}

proc key_listener {character} {
  global trigger_characters secrect_count secrect_flag
  if {$character ni $trigger_characters} return
  if {[incr secrect_count] < 5} return
  set secrect_flag [expr {!$secrect_flag}]
  set secrect_count 0
  .tif_output_label configure -text [expr {$secrect_flag ? "输出影像文件*" : "输出影像文件"}]
}

proc exit_program {} {
  global marking running
  # The marking windows run inside a handler of this window; it cannot go away under them.
  if {$marking} return
  if {$running} {
    # The run works inside the start button's handler: it is asked to stop after the product it is
    # writing, and the program ends when the run has returned.
    set question [rzcal::tr "A run is going. Stop it after the product it is writing, and quit?"]
    if {[rzcal_message_box yesno question "退出" $question] ne "yes"} return
    rzcal::request_exit
    return
  }
  rzcal::request_exit
  destroy .
}

# Session files are saved and loaded only between runs and markings: a run repaints the window while it
# works, so the keys would otherwise reach choices a run is reading.
proc session_key {command} {
  global marking running
  if {$marking || $running} return
  $command
}

set marking 0
proc begin_marking {} {
  global marking
  set marking 1
  tk busy hold .
  update idletasks
}

proc end_marking {} {
  global marking
  set marking 0
  if {[winfo exists .]} {
    tk busy forget .
  }
}

# Every dialog of the handlers goes through these two, so tests can answer them instead of an operator.
# An empty result is a cancelled folder dialog.
# initial: the folder the dialog opens in; empty for the dialog's own choice.
proc rzcal_choose_directory {title {initial {}}} {
  if {$initial ne {} && [file isdirectory $initial]} {
    return [tk_chooseDirectory -parent . -title $title -initialdir $initial]
  }
  tk_chooseDirectory -parent . -title $title
}

# type: ok, yesno or yesnocancel; icon: warning or question. Returns the button pressed (ok, yes, no, cancel).
proc rzcal_message_box {type icon title message} {
  tk_messageBox -parent . -type $type -icon $icon -title $title -message $message
}

# title, file-type name, patterns; returns the chosen files in the dialog's order (empty: cancelled).
proc rzcal_choose_files {title type_name patterns} {
  tk_getOpenFile -parent . -multiple 1 -title $title -filetypes [list [list $type_name $patterns]]
}

# kind: open or save; returns the chosen session file, empty when cancelled.
proc rzcal_choose_session_file {kind title} {
  set types {{"会话文件" {.json}} {"所有文件" *}}
  if {$kind eq "save"} {
    return [tk_getSaveFile -parent . -title $title -filetypes $types -defaultextension .json]
  }
  tk_getOpenFile -parent . -title $title -filetypes $types
}

# Errors that escape a handler end as a line in the result pane, not as Tk's own dialog.
proc bgerror {message} {
  if {![winfo exists .result_text]} return
  .result_text insert end "-> 操作出错: $message\n"
  .result_text see end
  rzcal::console_error $message $::errorInfo
}

proc ToolTip {widget text} {
  bind $widget <Enter> [list tooltip_show $widget $text]
  bind $widget <Leave> [list tooltip_hide $widget]
}

proc tooltip_show {widget text} {
  set tip $widget.tooltip
  catch {destroy $tip}
  toplevel $tip
  wm overrideredirect $tip 1
  wm geometry $tip [format "+%d+%d" [expr {[winfo pointerx .] + 10}] [expr {[winfo pointery .] + 10}]]
  ttk::label $tip.text -text $text -background "#ffffe0" -relief solid -padding {5 2} -font $::song
  pack $tip.text
}

proc tooltip_hide {widget} {
  catch {destroy $widget.tooltip}
}

ToolTip .radiation_warn "配准影像为反射率影像"
ToolTip .sif_warn "3FLD方法计算"

bind . <KeyPress> {key_listener %A}
bind . <ButtonPress-1> {on_tree_mouse_down %X %Y}
bind . <Control-KeyPress-s> {session_key rzcal::save_session}
bind . <Control-KeyPress-o> {session_key rzcal::load_session}
wm protocol . WM_DELETE_WINDOW exit_program
