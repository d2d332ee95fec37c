<fieldset class="full options"><legend>Options</legend>
||ifdef||pull_form||<label><input type="checkbox" name="suck_whole" value="on" ||ifdef||suck_whole||checked||endif||> whole subtree (every level below the base, not only the base and its children)</label>||endif||
<label><input type="checkbox" name="suck_replace" value="on" ||ifdef||suck_replace||checked||endif||> replace entries that exist already</label>
<label><input type="checkbox" name="suck_ignore" value="on" ||ifdef||suck_ignore||checked||endif||> skip entries that cannot be added</label>
<label><input type="checkbox" name="suck_exists" value="on" ||ifdef||suck_exists||checked||endif||> go on after a failure</label>
<label><input type="checkbox" name="suck_remove" value="on" ||ifdef||suck_remove||checked||endif||> when anything failed, remove every entry this run added</label>
</fieldset>
