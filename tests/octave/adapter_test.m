## The Octave adapter itself: arrays in and out, errors, globals, the core's
## life across `clear mex`, and the help files. Most cases go through touint
## (its body is the simplest) and through the globals, whose values travel to
## the host and back unchanged.

%!function v = round_trip (value)
%!  ## A global passes to the host before the call and back after it.
%!  global DWT_Ext_Mode
%!  DWT_Ext_Mode = value;
%!  touint (1);
%!  v = DWT_Ext_Mode;
%!endfunction

## ---- loading the library ------------------------------------------------------

%!test
%! ## This block comes first: the library loads at the first call and then
%! ## stays. A file that cannot be loaded fails that call, and the next call
%! ## tries again.
%! missing = fullfile (tempdir (), "no-such-folder", "wavedenoise.so");
%! setenv ("WAVEDENOISE_LIBRARY", missing);
%! unwind_protect
%!   err = error_of (1, @() touint (1));
%!   assert (err.identifier, "wavedenoise:fileError");
%!   assert (! isempty (strfind (err.message, missing)));
%! unwind_protect_cleanup
%!   unsetenv ("WAVEDENOISE_LIBRARY");
%! end_unwind_protect
%! assert (touint (7), uint8 (7));

## ---- touint: values, classes, shapes --------------------------------------

%!test
%! y = touint ([-7 0 3.4 12.6 255 1000]);
%! assert (class (y), "uint8");
%! assert (y, uint8 ([0 0 3 13 255 255]));

%!test
%! ## Element order and shape survive both ways: stacks, columns, empties.
%! x = reshape (1:60, 3, 4, 5) * 4.5 - 20;
%! assert (touint (x), uint8 (min (max (x, 0), 255)));
%! assert (touint ((1:5)'), uint8 ((1:5)'));
%! assert (size (touint ([])), [0 0]);
%! assert (size (touint (zeros (0, 3))), [0 3]);
%! assert (size (touint (zeros (3, 0, 2))), [3 0 2]);
%! assert (class (touint (zeros (0, 3))), "uint8");

%!test
%! ## uint8 keeps its class; logical and char pass as themselves; other
%! ## numeric classes arrive as double.
%! assert (touint (uint8 ([0 7 255])), uint8 ([0 7 255]));
%! assert (touint ([true false true]), uint8 ([1 0 1]));
%! assert (touint ("az"), uint8 ([97 122]));
%! assert (touint (int16 ([-5 300 7])), uint8 ([0 255 7]));
%! assert (touint (single ([2.5 -1 254.4])), uint8 ([3 0 254]));
%! assert (touint (int64 ([-3 2^40])), uint8 ([0 255]));
%! assert (touint (uint16 ([3 400])), uint8 ([3 255]));
%! assert (touint (sparse ([1 -2 300])), uint8 ([1 0 255]));

%!test
%! ## A statement call (nargout 0) still yields ans.
%! touint (12.4);
%! assert (ans, uint8 (12));

## ---- errors -------------------------------------------------------------------

%!test
%! err = error_of (0, @() touint (1, 2));
%! assert (err.message, count_message ("touint", "inputs", 1));
%! assert (regexp (err.identifier, '^wavedenoise:\w+$', "once"), 1);
%! err = error_of (2, @() touint (1));
%! assert (err.message, count_message ("touint", "outputs", 1));
%! assert (regexp (err.identifier, '^wavedenoise:\w+$', "once"), 1);

%!test
%! ## The outputs check comes before the inputs check.
%! err = error_of (2, @() touint (1, 2));
%! assert (err.message, count_message ("touint", "outputs", 1));

%!test
%! err = error_of (1, @() touint (struct ("a", 1)));
%! assert (err.identifier, "wavedenoise:badArgument");
%! assert (! isempty (strfind (err.message, "struct")));
%! err = error_of (1, @() touint (@sin));
%! assert (err.identifier, "wavedenoise:badArgument");

%!test
%! ## The error reaches Octave's own error handling, as any other error.
%! try
%!   touint (1, 2, 3);
%! catch
%! end_try_catch
%! [msg, id] = lasterr ();
%! assert (msg, count_message ("touint", "inputs", 1));
%! assert (strncmp (id, "wavedenoise:", 12));

%!test
%! ## An input larger than the memory budget leaves is refused with the
%! ## host's out-of-memory error before the adapter copies it: the peak of
%! ## the process does not grow by the copy's 128 MB.
%! big = ones (4096, 4096);                     # 128 MB, every page touched
%! setenv ("WAVEDENOISE_MEMORY_AVAILABLE", sprintf ("%d", resident_bytes () + 2^26));
%! peak = getrusage ().maxrss;                  # KB
%! unwind_protect
%!   err = error_of (1, @() touint (big));
%! unwind_protect_cleanup
%!   unsetenv ("WAVEDENOISE_MEMORY_AVAILABLE");
%! end_unwind_protect
%! assert (getrusage ().maxrss - peak < 32 * 1024);
%! assert (err.identifier, "wavedenoise:outOfMemory");
%! assert (err.message, "Out of memory. Type HELP MEMORY for your options.");
%! assert (touint (big(1:2, 1:2)), uint8 (ones (2)));

## ---- globals --------------------------------------------------------------------

%!test
%! ## Each class the host keeps goes in and comes back as it was.
%! values = {"sym", ["abc"; "def"], uint8(magic (4)), reshape(1:24, 2, 3, 4) > 10, ...
%!           complex([1 2; 3 4], [0 -1; 2.5 0]), reshape(1:24, 2, 3, 4) / 7, zeros(0, 3), ...
%!           [], {1, "ab"; [], true}, true, char ([104 195 169])};
%! for k = 1:numel (values)
%!   v = round_trip (values{k});
%!   assert (class (v), class (values{k}));
%!   assert (size (v), size (values{k}));
%!   assert (isequal (v, values{k}), true, sprintf ("value %d changed", k));
%! endfor

%!test
%! ## Other numeric classes become double; a sparse value becomes full.
%! v = round_trip (int16 ([-3 4]));
%! assert (class (v), "double");
%! assert (v, [-3 4]);
%! v = round_trip (sparse ([0 2 0]));
%! assert (issparse (v), false);
%! assert (v, [0 2 0]);

%!test
%! ## A global Octave does not have comes back empty after any call.
%! clear -global vv
%! touint (1);
%! global vv
%! assert (isempty (vv));
%! assert (class (vv), "double");

%!test
%! ## The globals come back after a failed call too, and the failure is the
%! ## call's own.
%! global DWT_Ext_Mode
%! DWT_Ext_Mode = "per";
%! err = error_of (0, @() touint (1, 2));
%! assert (err.message, count_message ("touint", "inputs", 1));
%! assert (DWT_Ext_Mode, "per");

%!test
%! global DWT_Ext_Mode
%! DWT_Ext_Mode = struct ("mode", "sym");
%! err = error_of (1, @() touint (1));
%! assert (err.identifier, "wavedenoise:badArgument");
%! DWT_Ext_Mode = [];

## ---- the core across clear mex ------------------------------------------------

%!test
%! ## The MEX files unload, the core and the library stay: a second load of
%! ## the library would fail, its functions being registered already.
%! touint (1);
%! clear mex
%! assert (touint (300), uint8 (255));
%! clear touint
%! err = error_of (0, @() touint (1, 2));
%! assert (err.message, count_message ("touint", "inputs", 1));

## ---- help beside the MEX files ------------------------------------------------

%!test
%! names = {"wavedenoise", "rayfit", "maltrans2d", "invmaltrans2d", "lixo", "transfwav", "touint"};
%! for k = 1:numel (names)
%!   ## The function is the MEX file; the .m beside it only carries its help.
%!   [~, ~, ext] = fileparts (which (names{k}));
%!   assert (ext, ".mex");
%!   text = evalc (["help " names{k}]);
%!   assert (! isempty (strfind (text, upper (names{k}))), sprintf ("no help for %s", names{k}));
%!   assert (! isempty (strfind (text, "Example")), sprintf ("no example in the help of %s", names{k}));
%! endfor
