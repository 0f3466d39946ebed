// What every family shares: the demo's sampler and material colour, and the two switches that
// make its variants. -D DYNAMIC_BRANCH turns the family's branch into a dynamic one, -D DYNAMIC_LOOP
// keeps its loop a loop; without them both are flattened and unrolled.
sampler2D g_sampler_diffuse;
float3 g_color_perMaterial = float3(1, 1, 1);

#ifdef DYNAMIC_BRANCH
#define BRANCH [branch]
#else
#define BRANCH [flatten]
#endif
#ifdef DYNAMIC_LOOP
#define LOOP [loop]
#else
#define LOOP [unroll]
#endif
