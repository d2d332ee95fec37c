||ifdef||utoken||<input type="hidden" name="utoken" value="||html_text||utoken||">||endif||
