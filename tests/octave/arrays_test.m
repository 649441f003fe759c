## Every call, whether it succeeds or fails, ends with the host holding the
## arrays it held before: nothing left in the call's context, nothing lost.
## WAVEDENOISE_CHECK_ARRAYS makes the adapter report either as the warning
## wavedenoise:leakedArrays, which these tests turn into an error.

%!function check_arrays ()
%!  setenv ("WAVEDENOISE_CHECK_ARRAYS", "1");
%!  warning ("error", "wavedenoise:leakedArrays");
%!endfunction

%!shared x
%! [c, r] = meshgrid (1:40, 1:48);
%! x = mod (37 * r + 91 * c + 13 * r .* c, 256);

%!test
%! check_arrays ();
%! touint (x);
%! touint (uint8 (x));
%! assert (! strcmp (error_of (0, @() touint (1, 2)).identifier, "wavedenoise:leakedArrays"));
%! assert (! strcmp (error_of (2, @() touint (1)).identifier, "wavedenoise:leakedArrays"));

%!test
%! check_arrays ();
%! global DWT_Ext_Mode vv
%! DWT_Ext_Mode = "sym";
%! vv = {1, "two", uint8(3)};
%! touint (1);
%! DWT_Ext_Mode = [];
%! vv = [];

%!test
%! check_arrays ();
%! [ca, ch, cv] = maltrans2d (x, [], 3);
%! maltrans2d (x, [], 2, "db2");
%! ## An error deep in the body: the plane is too small for the spread filters.
%! assert (! strcmp (error_of (3, @() maltrans2d (x(1:6, 1:6), [], 3)).identifier, "wavedenoise:leakedArrays"));

%!test
%! check_arrays ();
%! ## The host's warning raised as an error from inside the call.
%! s = warning ("query", "wavedenoise:unassignedOutput");
%! warning ("error", "wavedenoise:unassignedOutput");
%! unwind_protect
%!   assert (error_of (3, @() maltrans2d (x, [], 0)).identifier, "wavedenoise:unassignedOutput");
%! unwind_protect_cleanup
%!   warning (s.state, "wavedenoise:unassignedOutput");
%! end_unwind_protect

%!test
%! check_arrays ();
%! [ca, ch, cv] = maltrans2d (x, [], 3);
%! invmaltrans2d (ca, ch, cv, 3);

%!test
%! check_arrays ();
%! transfwav (x, "db2");
%! [a, b, c] = transfwav (x, "db2");
%! lixo (x(1, :), "db2");
%! assert (! strcmp (error_of (1, @() transfwav (x)).identifier, "wavedenoise:leakedArrays"));
%! assert (! strcmp (error_of (1, @() transfwav (x, "no such wavelet")).identifier, "wavedenoise:leakedArrays"));

%!test
%! check_arrays ();
%! wavedenoise (x, 2);
%! rayfit (0.1, 0.5);
%! assert (! strcmp (error_of (1, @() wavedenoise (x, 2, 3)).identifier, "wavedenoise:leakedArrays"));
