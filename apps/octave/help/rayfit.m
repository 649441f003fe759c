% RAYFIT  Rayleigh-mixture objective over the sample of minimiza2.mat.
%
%   Y = rayfit(X2, W)
%
%   X2  squared scale of the edge law
%   W   weight of the noise law, 0..1
%   Y   the negative log-likelihood of the sample vv under
%       W*p(.; s1) + (1-W)*p(.; X2), p the Rayleigh density with squared
%       scale s1 (noise) or X2 (edges)
%
%   The sample vv and the noise parameter s1 are read from minimiza2.mat in
%   the current folder, which wavedenoise writes at every level; a w or x2
%   stored in the file replaces the input of that name.
%
%   Example:
%     vv = abs(randn(1, 1000)); s1 = 0.5;
%     save("-v6", "minimiza2.mat", "vv", "s1");
%     y = rayfit(0.1, 0.5);
%
%   See also wavedenoise.
