# The parameter language: evaluate a small parameter file and list it.
[ -x "$bin/recipe" ] || exit 0
cat > "$work/demo.param" <<'PAR'
(* a small parameter file: variables (=), parameters (:), sections, expressions *)
pi = 3.14159265358979
tiltseries {
  pixel: 0.5
  size: {512, 512}
  angles = {-60.0, 0.0, 60.0}
  count: len angles
  half: pi / 2
  m = {{2.0, 1.0}, {1.0, 3.0}}
  unit: m * inv m
  t: trn m
  name: "demo"
}
PAR
echo "== recipe: a parameter file evaluated and listed"
"$bin/recipe" "$work/demo.param" | sed 's/^/   /'
